#pragma once
// qtn::QtnSender: the one way the bridge sends anything to the QTN.
//
// One UDP socket. Every datagram goes to the QTN's address and port (unicast)
// and, when created with multicast, a second copy goes to 239.0.0.1 on the same
// port. The two deliveries are independent: each keeps its own count of
// consecutive failures (logged at the 1st, 1001st, 2001st ...), and a send
// succeeds when either got through. Deck, metadata and event datagrams get the
// deck shift (+6, at most 255) while `shift_decks` is on; chunked payloads are
// paced one chunk per millisecond.
//
// Threading: any number of tasks on any threads may send through one sender at
// once. No lock is held across a send: each datagram is one sendto() on the
// shared non-blocking socket, the counters are atomics, and `shift_decks` may be
// flipped from any thread and is read at every send. The socket and targets
// form one route that follow() replaces whole while others send: each
// delivery copies the current route's handle (under a lock held for that copy
// only) when it starts and keeps it to the end.
// The typed sends encode into a per-thread buffer, so a warm DeckPacket send
// allocates nothing beyond the coroutine frame (which Asio recycles per thread).
//
// The send operations are coroutines on the caller's executor, except a push
// loop's Cycle, whose sends are plain calls on the caller's thread. Their arguments
// are taken by value so the coroutine owns them, except the spans of
// send_packet, send_raw and send_dgram, which must stay valid until the
// awaitable completes (co_await it at once).

#include <netinet/in.h>

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/interfaces.h"
#include "qtn/messages.h"
#include "rt/clock.h"

namespace qtn {

using Ipv4 = platform::Ipv4;

// One IPv4 address of a local interface, as the system lists them.
struct InterfaceAddress {
  Ipv4 addr{};
  std::optional<Ipv4> netmask;
};

// The multicast egress choice over a given interface list (pure): the first
// address whose non-zero netmask covers the QTN address; else the first address
// in the QTN's /24; else, for a link-local QTN, the first link-local address.
// 0.0.0.0 and 127.x.x.x never count.
std::optional<Ipv4> choose_egress(std::span<const InterfaceAddress> addrs, Ipv4 qtn);
// The same over this machine's interfaces; none when they cannot be listed.
std::optional<Ipv4> find_local_ipv4_in_subnet(Ipv4 qtn);

// The bridge's interface address when the QTN lies on that interface's own
// subnet (by its non-zero netmask), is not this machine (no 127.x.x.x, none of
// the listed addresses) and the system's route to it leaves by that interface
// (`routed_by_bridge`); else none (pure). Every other QTN is left to the
// routing table: one on another network, and one that the system reaches
// through another adapter or a router.
std::optional<Ipv4> qtn_interface(std::span<const InterfaceAddress> addrs, Ipv4 bridge, Ipv4 qtn,
                                  bool routed_by_bridge);

// The most adapters on the QTN's subnet that the sender tells apart.
inline constexpr std::size_t kMaxQtnLinks = 8;

// One adapter whose own subnet holds the QTN's address.
struct QtnLink {
  unsigned index = 0;
  std::string name;
  Ipv4 address{};
  bool operator==(const QtnLink&) const = default;
};

// Where the QTN's datagrams leave, as decided when a sender is made.
struct QtnEgress {
  std::optional<Ipv4> tied;       // the bridge's interface address the socket is tied to
  bool on_bridge_subnet = false;  // the QTN is on the subnet of the bridge's interface
  std::string route_interface;    // name of the interface the system routes the QTN by; empty: none
  // The adapters whose subnet holds the QTN, which the system reaches on a link of its own (no
  // router): the sender learns on which link it answers, and whether it answers at all
  // (LinksSocket). Empty for a QTN elsewhere. With two or more, the routing table cannot tell
  // which link the QTN is on, and `tied` is none.
  std::vector<QtnLink> links;
  unsigned bridge_index = 0;  // the bridge's interface, 0 when none holds its address
};

// The adapters of `entries` whose own subnet (non-zero netmask) holds `qtn`, running and not
// loopback, one per interface, in list order, with their indexes from `index_of` (pure but for
// that). None when the QTN is one of the listed addresses or a subnet's broadcast address.
std::vector<QtnLink> qtn_links(const std::vector<platform::InterfaceEntry>& entries, Ipv4 qtn,
                               const std::function<unsigned(const std::string&)>& index_of);

// Which of several links the QTN's datagrams take (pure): the links it has answered on
// (`answered`, interface indexes from the neighbour table) that are among `links`, the
// bridge's own first; the bit of the one chosen, or none when it answered on none of them.
std::optional<std::uint32_t> choose_link(std::span<const QtnLink> links, std::span<const unsigned> answered,
                                         unsigned bridge_index);
// The same over this machine's interfaces and its routing table now.
QtnEgress find_qtn_egress(Ipv4 bridge, Ipv4 qtn);

// A delivery target "address:port". Numeric addresses are parsed once. Host
// names are looked up on a thread of their own, at most once a second per
// target, so a 10 ms push loop neither queries the resolver a hundred times a
// second nor stalls on a slow one: while a fresh lookup runs, resolve() answers
// with the previous result. Only the very first resolve() waits for the first
// lookup, for at most a quarter of a second; until that first answer is in,
// resolve() fails with EAI_AGAIN.
class SendTarget {
 public:
  using Resolved = std::expected<sockaddr_in, std::error_code>;
  // Looks up an IPv4 address for (host, port); blocking. The default asks getaddrinfo.
  using HostLookup = std::function<Resolved(const std::string& host, const std::string& port)>;

  explicit SendTarget(std::string text, HostLookup lookup = {});
  const std::string& text() const { return text_; }
  // Thread-safe; never waits on the resolver except as said above.
  Resolved resolve() const;

 private:
  struct HostCache;
  std::string text_;
  std::optional<sockaddr_in> numeric_;
  std::error_code parse_error_;
  std::shared_ptr<HostCache> host_;  // host names only
};

// What the sender writes to. The production socket is a non-blocking UDP
// socket; tools and tests may pass their own.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One send attempt without waiting; the system's error, or an empty code.
  // Called from many threads at once.
  virtual std::error_code send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) = 0;
  // What the socket knows of the QTN beyond the system's word on each send: an error while it
  // holds that the QTN does not answer, empty otherwise. Only the QTN's reach (the window's and
  // the log's word) reads it; what is sent never depends on it. Read at every send: no lock, no
  // allocation (the code's text is made only when it is told).
  virtual std::error_code reach() const { return {}; }
};

// Counts one failed delivery on a path and logs WARN at the 1st and every
// 1000th consecutive one: "QTN {label} send to {target} failed ({n} consecutive): ...".
void report_send_failure(std::atomic<std::uint64_t>& counter, std::string_view label, std::string_view target,
                         const std::error_code& error);

// The error of a send whose copy a pause of the process overtook.
inline constexpr std::string_view kOvertakenByAPause = "overtaken by a pause of the process";

// Why a send did not go out. A failed delivery is kept as the system's error code, and its
// text ("send error: {}", "send chunk {}: send error: {}") is made only when asked for, so a
// push loop that meets a failure every cycle allocates nothing for it.
class SendError {
 public:
  // An error told by its text (a payload that cannot be encoded, and the like).
  SendError(std::string text) : text_(std::move(text)) {}  // NOLINT: converts like the text it is
  SendError(const char* text) : text_(text) {}             // NOLINT
  static SendError delivery(std::error_code error) {
    SendError e;
    e.kind_ = Kind::delivery;
    e.code_ = error;
    return e;
  }
  static SendError overtaken() {
    SendError e;
    e.kind_ = Kind::overtaken;
    return e;
  }
  // The same error as that of chunk `index` of a chunk train.
  SendError in_chunk(std::uint32_t index) const {
    SendError e = *this;
    e.chunk_ = index;
    return e;
  }
  bool is_delivery() const { return kind_ == Kind::delivery; }
  bool is_overtaken() const { return kind_ == Kind::overtaken && !chunk_; }
  // The system's error of a failed delivery; empty for the others.
  const std::error_code& code() const { return code_; }
  std::string text() const;
  // Compares with a text; a failed delivery is told only when the text could be one.
  friend bool operator==(const SendError& e, std::string_view text);

 private:
  enum class Kind : std::uint8_t { text, delivery, overtaken };
  SendError() = default;
  Kind kind_ = Kind::text;
  std::error_code code_;
  std::optional<std::uint32_t> chunk_;
  std::string text_;
};
std::ostream& operator<<(std::ostream& out, const SendError& e);
// Whether a send failed in its delivery ("send error: ..."), as opposed to a payload that could
// not be encoded or a packet a pause overtook.
bool is_delivery_error(const SendError& error);

class QtnSender {
 public:
  using Result = std::expected<void, SendError>;

  // Whether the QTN's address takes datagrams, told when that changes: the
  // first unicast result of a sender and of each route it follows, then every
  // change between delivered and failed (a full buffer aside, which says
  // nothing of the address). `target` is the unicast target of the route,
  // `error` the system's text, empty when delivered. `order` grows with every
  // call of every sender, so a receiver that keeps the highest sees the latest
  // state even when calls from several threads arrive out of order; a result
  // of a route already replaced is not told.
  using ReachHandler =
      std::function<void(std::uint64_t order, const std::string& target, const std::string& error)>;

  // Creates the socket: non-blocking, broadcast allowed, 4 MiB send buffer
  // requested; with multicast also the egress interface (found with
  // find_local_ipv4_in_subnet), TTL 1 and loopback on; bound to an ephemeral
  // port on the egress address, else on 0.0.0.0. Errors are "{operation}: {system error}",
  // e.g. "bind: Address not available". Completes without waiting.
  //
  // `bridge_ip`, the address of the interface the bridge runs on: when the
  // QTN is on that interface's subnet and the system routes it by that
  // interface now (find_qtn_egress), the socket is tied to that interface and
  // it is the multicast egress. A second adapter on the same subnet then
  // cannot take the QTN's datagrams when the routing table comes to prefer it
  // later (as it does after the bridge's link goes down and up). Otherwise
  // the routing table decides at every send. The choice is logged.
  static std::expected<std::shared_ptr<QtnSender>, std::string> new_with_multicast(
      std::string_view qtn_ip, std::uint16_t port, bool use_multicast, std::string_view bridge_ip = {});
  // A sender over the caller's socket, for tools and tests.
  static std::shared_ptr<QtnSender> with_socket(std::shared_ptr<DatagramSocket> socket,
                                                std::string unicast_target,
                                                std::optional<std::string> multicast_target = std::nullopt);

  QtnSender(const QtnSender&) = delete;
  QtnSender& operator=(const QtnSender&) = delete;

  // From now on every delivery goes out through `fresh`'s socket to its
  // targets, as if this sender had been made as `fresh` was; the counters
  // start again at 0, the deck shift and on_reach_change stay. Deliveries
  // under way finish on the route they started on. Thread-safe; allocates.
  void follow(const QtnSender& fresh);

  // Typed sends (errors "msgpack marshal: {}" or "send error: {}").
  // `copied_within`: the watch of the loop whose copy the packet was built
  // from. When it says, just before the datagram leaves, that a pause of
  // the process has begun since (a stop that landed between the loop's copy
  // and here), nothing is sent: the packet is older than the pause, and the
  // loop's next copy tells the truth (error kOvertakenByAPause).
  asio::awaitable<Result> send_deck(DeckPacket packet,
                                    const rt::PauseWatch* copied_within = nullptr);  // type 1, deck shifted
  asio::awaitable<Result> send_meta(MetaPacket packet);                              // type 2, deck shifted
  asio::awaitable<Result> send_event(std::string event, std::uint8_t deck,
                                     std::vector<float> values);  // type 4, deck shifted, logged
  asio::awaitable<Result> send_control(ControlPacket packet,
                                       const rt::PauseWatch* copied_within = nullptr);  // type 0

  // The datagrams of one push-loop cycle, sent from the caller's thread as they are handed
  // over: no coroutine and no dispatch per datagram, and the route read once for the whole
  // cycle (a follow() takes effect from the next one). Each datagram keeps the rules of the
  // single sends above: the deck shift, the pause check just before it leaves, the failure
  // counts and their log lines, the reach notices, and for a full buffer one retry (at
  // once: the thread does not give way). Once a pause has overtaken one datagram of the cycle, no other one
  // that was built from the same copy leaves. Not thread-safe: one loop owns it.
  class Cycle;

  // Chunked payloads (type 5), logged on success.
  // The waveform is shared, not copied: its chunks are cut from it one at a
  // time. `hash`: its waveform_chunk_hash when computed beforehand (a large
  // waveform's, on the blocking pool); else it is computed in the send.
  asio::awaitable<Result> send_waveform(std::string track_key,
                                        std::shared_ptr<const std::vector<std::uint8_t>> waveform,
                                        bool replace, std::optional<ChunkHash> hash = std::nullopt);
  asio::awaitable<Result> send_waveform(std::string track_key, std::vector<std::uint8_t> waveform,
                                        bool replace);
  asio::awaitable<Result> send_beatgrid(std::string track_key, std::vector<BeatgridMarkerMsg> markers,
                                        std::uint32_t total_beats);
  asio::awaitable<Result> send_cues(std::string track_key, std::vector<CueMsg> cues);
  // Cuts `payload` with build_chunks and sends the chunks in order, waiting 1 ms
  // after each; stops at the first chunk that fails ("send chunk {}: {}").
  asio::awaitable<Result> send_chunked(std::uint8_t type, std::string chunk_type,
                                       std::vector<std::uint8_t> payload);
  // The same for a payload in parts (see ChunkCutter); the parts must stay
  // valid until the awaitable completes. Each chunk is built just before it goes.
  asio::awaitable<Result> send_chunked_parts(std::uint8_t type, std::string chunk_type,
                                             std::vector<std::span<const std::uint8_t>> parts,
                                             std::optional<ChunkHash> hash = std::nullopt);

  // The type byte, then the encoded map; then send_raw.
  asio::awaitable<Result> send_packet(std::span<const std::uint8_t> encoded, std::uint8_t type);
  // Unicast, then the multicast copy when configured.
  asio::awaitable<Result> send_raw(std::span<const std::uint8_t> datagram);
  // One delivery; when the system is out of buffer space, one yield and one retry.
  asio::awaitable<std::error_code> send_dgram(std::span<const std::uint8_t> datagram,
                                              const SendTarget& target);

  // Deck number as sent: +6 (at most 255) while shift_decks is on.
  std::uint8_t shifted_deck(std::uint8_t deck) const;

  // Where datagrams go now: "{address}:{port}" as created or last followed
  // (after any fallback the caller made), and "239.0.0.1:{port}" when
  // multicast is on.
  std::string unicast_target() const { return route()->unicast.text(); }
  std::optional<std::string> multicast_target() const;
  bool multicast_enabled() const { return route()->multicast.has_value(); }
  std::string qtn_address() const { return route()->address; }
  std::uint16_t port() const { return route()->port; }
  // The multicast egress address in use; none without multicast or without a match.
  std::optional<Ipv4> egress_address() const { return route()->egress; }
  // Resolves the current unicast target (see SendTarget::resolve).
  SendTarget::Resolved resolve_unicast() const { return route()->unicast.resolve(); }
  // Grows by one at every follow(); 0 as created.
  std::uint64_t route_generation() const { return generation_.load(); }

  // Consecutive failed deliveries per path; 0 after every success.
  std::atomic<std::uint64_t> unicast_failures{0};
  std::atomic<std::uint64_t> multicast_failures{0};
  // Deck shift; off at creation. The bridge writes it whenever the setting changes.
  std::atomic<bool> shift_decks{false};
  // Filled before the first send; called on the sending thread, with no lock held.
  ReachHandler on_reach_change;

 private:
  struct Delivery {
    std::error_code unicast;
    std::optional<std::error_code> multicast;
  };
  // The socket and where it sends; never changed once published.
  struct Route {
    std::shared_ptr<DatagramSocket> socket;
    SendTarget unicast;
    std::optional<SendTarget> multicast;
    std::string address;
    std::uint16_t port = 0;
    std::optional<Ipv4> egress;
    std::uint64_t generation = 0;
    // The last told state (0 none yet, 1 delivered, 2 failed) and its order, as order << 2 | state.
    mutable std::atomic<std::uint64_t> reach{0};

    Route(std::shared_ptr<DatagramSocket> s, std::string unicast_target,
          std::optional<std::string> multicast_target);
    Route(const Route& o);
  };
  using SharedRoute = std::shared_ptr<const Route>;

  explicit QtnSender(SharedRoute route) : route_(std::move(route)) {}

  SharedRoute route() const {
    std::lock_guard lock(route_mutex_);
    return route_;
  }
  static Delivery first_attempt(const Route& route, std::span<const std::uint8_t> datagram);
  bool needs_retry(const Delivery& d) const;
  Result finish(const Route& route, const Delivery& d);
  // Records whether the unicast path delivered; tells on_reach_change when that changed.
  void note_reach(const Route& route, const std::error_code& unicast);
  // The slow path after ENOBUFS: yield once, retry the paths that need it.
  asio::awaitable<Result> retry_and_finish(SharedRoute route, std::vector<std::uint8_t> datagram, Delivery d);

  mutable std::mutex route_mutex_;  // held only to copy or swap route_
  SharedRoute route_;
  std::atomic<std::uint64_t> generation_{0};
};

class QtnSender::Cycle {
 public:
  explicit Cycle(QtnSender& sender) : sender_(sender) {}
  // Starts a cycle on the route in force now.
  void begin();
  Result send_deck(DeckPacket packet, const rt::PauseWatch* copied_within = nullptr);
  Result send_event(std::string event, std::uint8_t deck, std::vector<float> values);
  Result send_control(const ControlPacket& packet, const rt::PauseWatch* copied_within = nullptr);

 private:
  // The encoded datagram in the per-thread buffer, out now; when the system had no buffer
  // space for it, the same bytes go once more.
  Result deliver(const std::vector<std::uint8_t>& datagram, const rt::PauseWatch* copied_within);
  QtnSender& sender_;
  SharedRoute route_;
  bool overtaken_ = false;
};

}  // namespace qtn
