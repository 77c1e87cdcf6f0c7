#pragma once
// Player transport control: QTN commands ("play", "pause", "cue", "hotcue")
// turned into Pro DJ Link control packets for a player's UDP port 50001.
//
// Every control packet starts with this header (big-endian fields):
//   0x00 10  magic "Qspt1WmJOL"
//   0x0a  1  type: 0x07 CDJ-3000 family form, 0x02 NXS2 form
//   0x0b 20  device name "QZB-QUILLMARDEN" + 5 NUL
//   0x1f  1  0x01
//   0x20  1  0x00
//   0x21  1  check byte: prolink::link_marker over the rest, MAC bytes 3..5, Link ID
//   0x22  2  body length (bytes after 0x23; the hot-cue button packet says 6 for 12)
// Bodies from 0x24:
//   enable (42 bytes, length 6):   00 01 00 00 00 00
//   state  (54 bytes, length 18):  00 00 00 00 | 00 02 | v | 00 01 00 00 | v | 00 00 00 00
//   button (48 bytes, length 12/6): 00 00 00 00 | deck | code | 00 | pressed | 00 00
//   nxs2   (40 bytes, length 4):   00 | 0 play/pause, 1 cue | 00 00
//
// The builders are pure. handle_cdj_control runs as a task of its own per
// command and sends from the observer's query socket (local port 50006).

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prolink/deck_model.h"
#include "prolink/packets.h"
#include "qtn/messages.h"

namespace networking {

inline constexpr std::uint16_t kPlayerControlPort = 50001;

inline constexpr std::uint8_t kControlType3000 = 0x07;
inline constexpr std::uint8_t kControlTypeNxs2 = 0x02;
inline constexpr std::size_t kControlCheckOffset = 0x21;
inline constexpr std::size_t kControlLengthOffset = 0x22;
inline constexpr std::size_t kControlBodyOffset = 0x24;

inline constexpr std::size_t kEnableSize = 42;
inline constexpr std::size_t kStateSize = 54;
inline constexpr std::size_t kButtonSize = 48;
inline constexpr std::size_t kNxs2Size = 40;

inline constexpr std::uint16_t kPlayPauseStateValue = 20;
inline constexpr std::uint16_t kCueButtonCode = 21;
inline constexpr std::uint16_t kHotCueButtonBase = 69;  // hot cue n is 69 + n
inline constexpr std::uint8_t kCueButtonBodyLength = 12;
inline constexpr std::uint8_t kHotCueButtonBodyLength = 6;

enum class Nxs2Command : std::uint8_t { PlayPause = 0, Cue = 1 };

std::array<std::uint8_t, kEnableSize> build_3000_enable(const prolink::Mac& mac, std::uint8_t link_id);
std::array<std::uint8_t, kStateSize> build_3000_state(std::uint16_t v, const prolink::Mac& mac,
                                                      std::uint8_t link_id);
std::array<std::uint8_t, kButtonSize> build_3000_hotcue(std::uint16_t deck, std::uint16_t button_code,
                                                        std::uint8_t pressed, std::uint8_t body_length,
                                                        const prolink::Mac& mac, std::uint8_t link_id);
std::array<std::uint8_t, kNxs2Size> build_nxs2_control(Nxs2Command command, const prolink::Mac& mac,
                                                       std::uint8_t link_id);

// True when the device name asks for the CDJ-3000 family form.
bool is_3000_family(std::string_view device_name);

// What one command does to one player: packets with the wait before each, then
// one log line. Pure, so the whole command table is testable without sockets.
struct ControlStep {
  std::chrono::milliseconds wait_before{0};
  std::vector<std::uint8_t> packet;
};
struct ControlPlan {
  std::vector<ControlStep> steps;
  bool warn = false;  // the closing line is a warning (nothing is sent)
  std::string log_line;
};
ControlPlan plan_cdj_control(const qtn::QtnCommand& command, std::string_view player_ip,
                             std::string_view device_name, const prolink::Mac& mac, std::uint8_t link_id);

// The transport-control task: looks the target deck up (the deck shift is not
// undone), then sends the plan's packets to the player's port 50001 through
// `socket`, with timer waits between them. Send errors are ignored. Runs on
// any worker thread; holds the deck model's read lock only to copy the deck's
// address and name.
asio::awaitable<void> handle_cdj_control(qtn::QtnCommand command,
                                         std::shared_ptr<asio::ip::udp::socket> socket,
                                         prolink::SharedObserverState state, prolink::Mac mac,
                                         std::uint8_t link_id);

}  // namespace networking
