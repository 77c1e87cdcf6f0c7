#pragma once
// One StageLinQ device's directory connection: service request, greeting,
// directory phase, the service clients, the keep-alive and the teardown.
//
// handle_device_connection runs inside the discovery loop's task for the
// device and ends by itself: when the observer stops, when a keep-alive write
// fails, or earlier when the device cannot be connected or offers nothing.
// Its lines go to ctx.callbacks.on_log, except the connect errors and the
// retry form of the attempt line, which go to the log directly.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "stagelinq/context.h"
#include "stagelinq/stream.h"

namespace stagelinq {

// Returns the decks it owned and removed at its end (none when another
// connection took them over).
asio::awaitable<std::vector<std::uint8_t>> handle_device_connection(DeviceContext ctx);

// How much of a greeting is directory messages, whole or begun: up to the
// first that is no directory message (or has a name too long to follow).
std::size_t greeting_framed_length(ByteSpan greeting);

// One directory message read whole from the stream.
struct ServiceAnnouncement {
  std::string name;
  std::uint16_t port = 0;
};
struct TimestampMessage {
  // An answer to one of ours: it carries the answering device's token where
  // a timestamp of its own has zeros. Answering it again would never end.
  bool answer = false;
};
struct ServiceRequestMessage {};
struct UnknownMessage {
  std::uint32_t id = 0;
};
struct IdTimedOut {};
struct IdReadError {
  std::string text;
};
// The rest of a message failed or stalled, or its name was too long; what
// arrived of it stays buffered.
struct MessageRestFailed {};
struct NameTooLong {};
using DirectoryRead = std::variant<ServiceAnnouncement, TimestampMessage, ServiceRequestMessage,
                                   UnknownMessage, IdTimedOut, IdReadError, MessageRestFailed, NameTooLong>;

// Waits up to `timeout` for a message's first byte, then up to `timeout` for
// each further part of it.
asio::awaitable<DirectoryRead> read_directory_message(StreamReader& reader, Millis timeout);

}  // namespace stagelinq
