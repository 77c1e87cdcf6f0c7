#pragma once
// A fake QTN for end-to-end tests: receives the bridge's UDP datagrams (one
// type byte followed by one MessagePack value), decodes each into a generic
// tree and keeps them, with their arrival instants, for the test to inspect
// and wait on.
//
// A receiver thread owns the socket; every public member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_qtn {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One decoded MessagePack value. The float kinds are kept apart so that tests
// can check the wire form (f32 vs f64) as well as the number.
struct Value {
  enum class Kind { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext };
  struct Entry;

  Kind kind = Kind::nil;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double number = 0;  // float32 and float64
  std::string str;
  Bytes bin;                 // bin and ext payloads
  std::int8_t ext_type = 0;  // ext only
  std::vector<Value> array;
  std::vector<Entry> map;  // in wire order

  // Map entry whose key is the text `key`; null when absent or not a map.
  const Value* field(std::string_view key) const;
  // Keys of a map that are texts, in wire order.
  std::vector<std::string> keys() const;

  bool is_float() const { return kind == Kind::float32 || kind == Kind::float64; }
  // Any numeric kind as a double; nullopt for other kinds.
  std::optional<double> as_double() const;
  // uint, or a non-negative sint.
  std::optional<std::uint64_t> as_uint() const;
  std::optional<std::string> as_text() const;
};

struct Value::Entry {
  Value key;
  Value value;
};

// Largest datagram kept; UDP over IPv4 carries at most 65,507 bytes.
inline constexpr std::size_t kMaxDatagram = 65536;

// Type byte and value of one datagram. Errors: an empty datagram, a datagram
// above kMaxDatagram, MessagePack that does not parse, or bytes left over
// after the one value.
std::expected<std::pair<std::uint8_t, Value>, std::string> decode_datagram(
    std::span<const std::uint8_t> datagram);

struct Datagram {
  Bytes bytes;            // the whole datagram, type byte first
  std::uint8_t type = 0;  // bytes[0], 0 for an empty datagram
  std::optional<Value> value;
  std::string error;  // why `value` is absent
  Clock::time_point arrived;
  std::string from_ip;
  std::uint16_t from_port = 0;

  const Value* field(std::string_view key) const { return value ? value->field(key) : nullptr; }
};

struct Options {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, see FakeQtn::port()
  // Join `multicast_group` on the interface holding `multicast_interface`
  // ("0.0.0.0": the system's choice). Bind to "0.0.0.0" or to the group to
  // receive the group's datagrams.
  bool join_multicast = false;
  std::string multicast_group = "239.0.0.1";
  std::string multicast_interface = "0.0.0.0";
};

// One chunked payload put back together from its chunk datagrams (type 5).
struct Payload {
  Bytes hash;
  Bytes bytes;                 // the payload's MessagePack, whole
  std::optional<Value> value;  // decoded; absent when it does not decode
  const Value* field(std::string_view key) const { return value ? value->field(key) : nullptr; }
};

// Every payload of chunk type `type` ("waveform", "beatgrid", "cues") whose
// chunks all arrived among `all`, in the order of each one's last chunk. A
// payload sent again is listed again.
std::vector<Payload> assemble(const std::vector<Datagram>& all, std::string_view type);

class FakeQtn {
 public:
  // Binds (with address reuse) and starts receiving. Error: the failing step and the system's text.
  static std::expected<std::unique_ptr<FakeQtn>, std::string> start(Options options = {});
  ~FakeQtn();
  FakeQtn(const FakeQtn&) = delete;
  FakeQtn& operator=(const FakeQtn&) = delete;

  std::uint16_t port() const { return port_; }

  // Snapshots, in arrival order.
  std::vector<Datagram> datagrams() const;
  std::vector<Datagram> of_type(std::uint8_t type) const;
  std::size_t size() const;
  std::size_t count(std::uint8_t type) const;
  void clear();

  // True once at least `n` datagrams (of `type`) have arrived since the last
  // clear(); false when the timeout passes first.
  bool wait_for_total(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for(std::uint8_t type, std::size_t n, std::chrono::milliseconds timeout) const;
  // The first datagram, in arrival order, that matches; waits for it up to `timeout`.
  std::optional<Datagram> wait_for_match(const std::function<bool(const Datagram&)>& match,
                                         std::chrono::milliseconds timeout) const;
  // Waits for at least one datagram, then removes and returns everything
  // received so far (empty on timeout). For monitors that run for long.
  std::vector<Datagram> take_all(std::chrono::milliseconds timeout);
  // Waits until `pred` holds for everything received so far.
  bool wait_until(const std::function<bool(const std::vector<Datagram>&)>& pred,
                  std::chrono::milliseconds timeout) const;

 private:
  FakeQtn(int fd, int wake_read, int wake_write, std::uint16_t port);
  void receive_loop();

  int fd_;
  int wake_read_;
  int wake_write_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace fake_qtn
