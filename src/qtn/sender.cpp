// QtnSender: deliveries, failure counting, typed and chunked sends.

#include "qtn/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ostream>
#include <utility>

#include "rt/log.h"

namespace qtn {
namespace {

// Turns records into datagrams and sends each one to a unicast target and, when the route has one,
// to a multicast target as well. A typed send encodes into a per-thread buffer, takes a snapshot
// of the current route, tries both targets, retries where buffer space ran out and ends in finish,
// which settles the failure counters, the reach report and the result. Large payloads are cut into
// chunks that take the same path one datagram at a time. follow swaps the route while sends under
// way keep the one they hold, and a generation number keeps their late results from being reported
// as the new target's.
spdlog::logger& qlog() { return rt::module_log("qtn"); }

// Waited after every chunk, the last included: a payload of 100 chunks takes at least 100 ms to
// send.
constexpr auto kChunkPacing = std::chrono::milliseconds(1);
constexpr std::uint8_t kDeckShift = 6;

// Out of buffer space: ENOBUFS, or EAGAIN from the full send buffer of a
// non-blocking socket. Both are worth one retry after letting others run.
bool out_of_buffers(const std::error_code& ec) {
  // The number alone is not enough, since the same value means something else in another category.
  // An error of a socket's own category therefore never counts as a shortage of buffers.
  return ec.category() == std::system_category() &&
         (ec.value() == ENOBUFS || ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

// Posts the rest of the coroutine to its own executor, so that handlers already queued there can
// run before it resumes. The per-thread buffer may be overwritten meanwhile, so whatever is needed
// afterwards must be copied out first.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Per-thread encode buffer of the typed sends: type byte, then the map. Used
// only between two suspension points, so tasks sharing a thread never see it
// half-written.
std::vector<std::uint8_t>& scratch(std::uint8_t type) {
  // One buffer serves all types on a thread: a second call clears what the first returned.
  // Clearing keeps the capacity, so repeated sends soon stop allocating.
  thread_local std::vector<std::uint8_t> buf;
  buf.clear();
  buf.push_back(type);
  return buf;
}

// A 32-bit float as a list shows it: "12.5", "14.0", "1e-5".
std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Both branches write the shortest digits that read back as the same float. Fixed notation is
  // used only for zero and for magnitudes from 1e-4 up to 1e16, which keeps its text well within
  // 64 characters.
  char buf[64];
  const float a = std::fabs(v);
  if (a != 0 && (a < 1e-4f || a >= 1e16f)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // Drops leading zeros but keeps the last digit. For "05" the first non-zero is at index 1 and
    // the size less one is 1, so "5" remains; for "16" nothing is erased. The minimum also covers
    // a text of zeros alone, where the search finds nothing.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole values come out of to_chars without a point, so 14 gives "14" and then "14.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string f32_list_text(const std::vector<float>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += f32_text(values[i]);
  }
  return out + "]";
}

}  // namespace

// Counts one failure and logs only the 1st, 1001st, 2001st and so on of an unbroken run, so that a
// dead link does not flood the log. finish sets the counter back to 0 on a success, so the first
// failure of the next run is logged at once.
void report_send_failure(std::atomic<std::uint64_t>& counter, std::string_view label, std::string_view target,
                         const std::error_code& error) {
  const std::uint64_t before = counter.fetch_add(1);
  if (before % 1000 == 0) {
    VB_WARN(
        qlog(),
        "QTN {} send to {} failed ({} consecutive): {}. Multicast/unicast delivery is independent, so other "
        "subscribers are unaffected.",
        label, target, before + 1, error.message());
  }
}

// Splits the unicast text at its last colon: "host:9000" gives address "host" and port 9000.
// Without a colon the whole text is the address and the port keeps its initial value, as it does
// when no number follows the colon. The text is copied into `unicast`, not moved, because it is
// still parsed here.
QtnSender::Route::Route(std::shared_ptr<DatagramSocket> s, std::string unicast_target,
                        std::optional<std::string> multicast_target)
    : socket(std::move(s)), unicast(unicast_target) {
  if (multicast_target) multicast.emplace(std::move(*multicast_target));
  const auto colon = unicast_target.rfind(':');
  address = unicast_target.substr(0, colon);
  if (colon != std::string::npos) {
    const char* p = unicast_target.data() + colon + 1;
    std::from_chars(p, unicast_target.data() + unicast_target.size(), port);
  }
}

// A copy starts with nothing told of its reach.
QtnSender::Route::Route(const Route& o)
    : socket(o.socket),
      unicast(o.unicast),
      multicast(o.multicast),
      address(o.address),
      port(o.port),
      egress(o.egress),
      generation(o.generation) {}

// Takes over the target of `fresh` by copying its route, so that sender keeps its own. The copy
// gets this sender's next generation, and the generation moves before the swap, so results of the
// former route go quiet no later than the new route comes into use. Sends that already hold the
// former route finish on it.
void QtnSender::follow(const QtnSender& fresh) {
  auto next = std::make_shared<Route>(*fresh.route());
  // Results of the old route drawn after this are not told (note_reach).
  next->generation = generation_.fetch_add(1) + 1;
  unicast_failures.store(0);
  multicast_failures.store(0);
  // Holds the new route until the swap below, and the former one from then on.
  SharedRoute old = std::move(next);
  {
    std::lock_guard lock(route_mutex_);
    route_.swap(old);
  }  // the old route is released after the lock, by its last holder
}

std::optional<std::string> QtnSender::multicast_target() const {
  const auto r = route();
  if (!r->multicast) return std::nullopt;
  return r->multicast->text();
}

std::shared_ptr<QtnSender> QtnSender::with_socket(std::shared_ptr<DatagramSocket> socket,
                                                  std::string unicast_target,
                                                  std::optional<std::string> multicast_target) {
  return std::shared_ptr<QtnSender>(new QtnSender(std::make_shared<const Route>(
      std::move(socket), std::move(unicast_target), std::move(multicast_target))));
}

std::uint8_t QtnSender::shifted_deck(std::uint8_t deck) const {
  // Callers pass unshifted decks. With the shift on, deck 1 goes out as 7, and the sum is capped:
  // deck 250 gives 256, sent as 255, where a plain cast would wrap to 0.
  if (!shift_decks.load(std::memory_order_relaxed)) return deck;
  return static_cast<std::uint8_t>(std::min<unsigned>(deck + kDeckShift, 255));
}

// ---- deliveries ----

QtnSender::Delivery QtnSender::first_attempt(const Route& route, std::span<const std::uint8_t> datagram) {
  // A failed unicast does not keep the multicast copy from being tried. Without a multicast target
  // `multicast` stays empty, which later reads as not attempted rather than as failed.
  Delivery d;
  d.unicast = route.socket->send_to(datagram, route.unicast);
  if (route.multicast) d.multicast = route.socket->send_to(datagram, *route.multicast);
  return d;
}

bool QtnSender::needs_retry(const Delivery& d) const {
  return out_of_buffers(d.unicast) || (d.multicast && out_of_buffers(*d.multicast));
}

bool is_delivery_error(const SendError& error) { return error.is_delivery(); }

// Builds the text from the outside in: a failed delivery of chunk 3 reads "send chunk 3: send
// error: " and then the system's message. The chunk index counts from 0.
std::string SendError::text() const {
  std::string out = chunk_ ? fmt::format("send chunk {}: ", *chunk_) : std::string();
  switch (kind_) {
    case Kind::delivery:
      out += "send error: ";
      out += code_.message();
      break;
    case Kind::overtaken:
      out += kOvertakenByAPause;
      break;
    case Kind::text:
      out += text_;
      break;
  }
  return out;
}

bool operator==(const SendError& e, std::string_view text) {
  // A text that cannot be a failed delivery's is told apart without writing that one's.
  if (e.kind_ == SendError::Kind::delivery && text.find("send error: ") == std::string_view::npos)
    return false;
  // Without a chunk prefix these two kinds are a single ready-made text and are compared in place.
  // With a prefix the whole text has to be composed first.
  if (e.kind_ == SendError::Kind::overtaken && !e.chunk_) return text == kOvertakenByAPause;
  if (e.kind_ == SendError::Kind::text && !e.chunk_) return text == std::string_view(e.text_);
  const std::string whole = e.text();
  return std::string_view(whole) == text;
}

std::ostream& operator<<(std::ostream& out, const SendError& e) { return out << e.text(); }

// Reports a change between reached and not reached, once per change. `reach` packs the state into
// its low two bits (1 reached, 2 not) and an order number above them: order 5 with a failure is 5
// * 4 + 2 = 22, from which 22 & 3 gives 2 and 22 >> 2 gives 5. A full buffer says nothing about
// the target and is ignored.
void QtnSender::note_reach(const Route& route, const std::error_code& unicast) {
  if (unicast && out_of_buffers(unicast)) return;
  const std::uint64_t state = unicast ? 2 : 1;
  // Shared by all senders in the process, so orders can be compared across routes. Two threads
  // that win successive changes may run the callback in either order; the higher number is the
  // later change.
  static std::atomic<std::uint64_t> orders{0};
  std::uint64_t seen = route.reach.load(std::memory_order_relaxed);
  if ((seen & 3) == state) return;
  std::uint64_t next = 0;
  // A failed exchange reloads `seen`, so the state is tested again each time round. If another
  // thread has recorded the same state meanwhile, that thread does the reporting and this one
  // returns.
  do {
    if ((seen & 3) == state) return;
    // Drawn after `seen` was read: a change that wins later always carries a higher order.
    next = (orders.fetch_add(1) + 1) << 2 | state;
  } while (!route.reach.compare_exchange_weak(seen, next));
  // A route replaced before this order was drawn says nothing of the new
  // target; one replaced after it is outranked by the new route's orders.
  if (route.generation != generation_.load()) return;
  if (on_reach_change)
    on_reach_change(next >> 2, route.unicast.text(), unicast ? unicast.message() : std::string());
}

// Settles one datagram after its last attempt, so a shortage cured by the retry is neither counted
// nor logged. Each target has its own run of failures, and a success on one does not reset the
// other's.
QtnSender::Result QtnSender::finish(const Route& route, const Delivery& d) {
  // What the socket holds of the QTN is the reach's word alone: a datagram the system took is sent.
  note_reach(route, d.unicast ? d.unicast : route.socket->reach());
  if (d.unicast)
    report_send_failure(unicast_failures, "unicast", route.unicast.text(), d.unicast);
  else
    unicast_failures.store(0);
  bool multicast_ok = false;
  if (d.multicast) {
    if (*d.multicast) {
      report_send_failure(multicast_failures, "multicast", route.multicast->text(), *d.multicast);
    } else {
      multicast_failures.store(0);
      multicast_ok = true;
    }
  }
  // The send fails only when no target took the datagram. A failed unicast with a delivered
  // multicast copy is a success, and so is the reverse; the failure still shows in its counter.
  if (d.unicast && !multicast_ok) return std::unexpected(SendError::delivery(d.unicast));
  return {};
}

// Takes the route and the bytes by value because both must outlast the yield: the per-thread
// buffer may be reused and the sender's route replaced meanwhile. Only a target that was short of
// buffers is tried again, so the other does not get the datagram twice. A second shortage stands
// as a failure.
asio::awaitable<QtnSender::Result> QtnSender::retry_and_finish(SharedRoute route,
                                                               std::vector<std::uint8_t> datagram,
                                                               Delivery d) {
  co_await yield_once();
  if (out_of_buffers(d.unicast)) d.unicast = route->socket->send_to(datagram, route->unicast);
  if (d.multicast && out_of_buffers(*d.multicast))
    d.multicast = route->socket->send_to(datagram, *route->multicast);
  co_return finish(*route, d);
}

asio::awaitable<std::error_code> QtnSender::send_dgram(std::span<const std::uint8_t> datagram,
                                                       const SendTarget& target) {
  // Sends to a target of the caller's choosing and passes by finish, so neither the counters nor
  // the reach are touched. The snapshot keeps the same socket for both attempts. The datagram and
  // the target are only referred to, so they must outlive the yield.
  const auto r = route();
  auto ec = r->socket->send_to(datagram, target);
  if (!out_of_buffers(ec)) co_return ec;
  co_await yield_once();
  co_return r->socket->send_to(datagram, target);
}

asio::awaitable<QtnSender::Result> QtnSender::send_raw(std::span<const std::uint8_t> datagram) {
  auto r = route();
  Delivery d = first_attempt(*r, datagram);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r),
                                      std::vector<std::uint8_t>(datagram.begin(), datagram.end()), d);
}

asio::awaitable<QtnSender::Result> QtnSender::send_packet(std::span<const std::uint8_t> encoded,
                                                          std::uint8_t type) {
  // `encoded` is the map without its type byte. It must not point into this thread's scratch
  // buffer, which is cleared here before the bytes are read.
  auto& buf = scratch(type);
  buf.insert(buf.end(), encoded.begin(), encoded.end());
  auto r = route();
  Delivery d = first_attempt(*r, buf);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r), std::vector<std::uint8_t>(buf.begin(), buf.end()), d);
}

// ---- typed sends ----
//
// Each encodes into the per-thread scratch buffer and delivers before its first
// suspension; only the retry path copies the datagram out.

asio::awaitable<QtnSender::Result> QtnSender::send_deck(DeckPacket packet,
                                                        const rt::PauseWatch* copied_within) {
  packet.deck = shifted_deck(packet.deck);
  auto& buf = scratch(kTypeDeck);
  if (auto ok = encode_into(packet, buf); !ok) co_return std::unexpected("msgpack marshal: " + ok.error());
  auto r = route();
  // Asked after encoding, right before the datagram leaves, so that a pause during the encoding
  // counts too. A packet dropped here touches neither the counters nor the reach. A null watch
  // means no check, and the retry does not ask again.
  if (copied_within && copied_within->overdue()) co_return std::unexpected(SendError::overtaken());
  Delivery d = first_attempt(*r, buf);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r), std::vector<std::uint8_t>(buf.begin(), buf.end()), d);
}

asio::awaitable<QtnSender::Result> QtnSender::send_meta(MetaPacket packet) {
  packet.deck = shifted_deck(packet.deck);
  auto& buf = scratch(kTypeMeta);
  if (auto ok = encode_into(packet, buf); !ok) co_return std::unexpected("msgpack marshal: " + ok.error());
  auto r = route();
  Delivery d = first_attempt(*r, buf);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r), std::vector<std::uint8_t>(buf.begin(), buf.end()), d);
}

asio::awaitable<QtnSender::Result> QtnSender::send_event(std::string event, std::uint8_t deck,
                                                         std::vector<float> values) {
  EventPacket packet{std::move(event), shifted_deck(deck), std::move(values)};
  auto& buf = scratch(kTypeEvent);
  if (auto ok = encode_into(packet, buf); !ok) co_return std::unexpected("msgpack marshal: " + ok.error());
  // Logged before the attempt, so the line shows the deck as shifted but does not tell that the
  // event was delivered.
  VB_INFO(qlog(), "[QTN] Event {} deck={} values={}", packet.event, packet.deck,
          f32_list_text(packet.values));
  auto r = route();
  Delivery d = first_attempt(*r, buf);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r), std::vector<std::uint8_t>(buf.begin(), buf.end()), d);
}

asio::awaitable<QtnSender::Result> QtnSender::send_control(ControlPacket packet,
                                                           const rt::PauseWatch* copied_within) {
  auto& buf = scratch(kTypeControl);
  if (auto ok = encode_into(packet, buf); !ok) co_return std::unexpected("msgpack marshal: " + ok.error());
  auto r = route();
  if (copied_within && copied_within->overdue()) co_return std::unexpected(SendError::overtaken());
  Delivery d = first_attempt(*r, buf);
  if (!needs_retry(d)) co_return finish(*r, d);
  co_return co_await retry_and_finish(std::move(r), std::vector<std::uint8_t>(buf.begin(), buf.end()), d);
}

// ---- a push loop's cycle ----

void QtnSender::Cycle::begin() {
  // One snapshot serves the whole cycle, so its datagrams share a route even if follow swaps it
  // midway; the new one is picked up at the next begin. deliver uses route_ without a null check.
  route_ = sender_.route();
  overtaken_ = false;
}

// Sends without suspending, so the caller's scratch buffer stays valid through the retry and no
// copy is needed. Once a pause has been seen, every later datagram of the cycle that carries a
// watch is refused, until begin clears the mark.
QtnSender::Result QtnSender::Cycle::deliver(const std::vector<std::uint8_t>& datagram,
                                            const rt::PauseWatch* copied_within) {
  // A pause only ever grows until the loop's next step, so once seen it holds for the
  // rest of the copy without reading the clock again.
  if (copied_within && (overtaken_ || copied_within->overdue())) {
    overtaken_ = true;
    return std::unexpected(SendError::overtaken());
  }
  Delivery d = first_attempt(*route_, datagram);
  if (sender_.needs_retry(d)) {
    // Once more at once, from the per-thread buffer that still holds the datagram: a
    // yield of the thread would hand a loaded core to another task for a slice, every
    // datagram of every cycle while a stalled link keeps the queue full.
    if (out_of_buffers(d.unicast)) d.unicast = route_->socket->send_to(datagram, route_->unicast);
    if (d.multicast && out_of_buffers(*d.multicast))
      d.multicast = route_->socket->send_to(datagram, *route_->multicast);
  }
  return sender_.finish(*route_, d);
}

QtnSender::Result QtnSender::Cycle::send_deck(DeckPacket packet, const rt::PauseWatch* copied_within) {
  packet.deck = sender_.shifted_deck(packet.deck);
  auto& buf = scratch(kTypeDeck);
  if (auto ok = encode_into(packet, buf); !ok) return std::unexpected("msgpack marshal: " + ok.error());
  return deliver(buf, copied_within);
}

QtnSender::Result QtnSender::Cycle::send_event(std::string event, std::uint8_t deck,
                                               std::vector<float> values) {
  EventPacket packet{std::move(event), sender_.shifted_deck(deck), std::move(values)};
  auto& buf = scratch(kTypeEvent);
  if (auto ok = encode_into(packet, buf); !ok) return std::unexpected("msgpack marshal: " + ok.error());
  VB_INFO(qlog(), "[QTN] Event {} deck={} values={}", packet.event, packet.deck,
          f32_list_text(packet.values));
  // No watch is passed, so an event goes out even in a cycle already marked as overtaken.
  return deliver(buf, nullptr);
}

QtnSender::Result QtnSender::Cycle::send_control(const ControlPacket& packet,
                                                 const rt::PauseWatch* copied_within) {
  auto& buf = scratch(kTypeControl);
  if (auto ok = encode_into(packet, buf); !ok) return std::unexpected("msgpack marshal: " + ok.error());
  return deliver(buf, copied_within);
}

// ---- chunked sends ----

asio::awaitable<QtnSender::Result> QtnSender::send_chunked(std::uint8_t type, std::string chunk_type,
                                                           std::vector<std::uint8_t> payload) {
  // Named, not a braced list inside the co_await: g++ 12 rejects that in a coroutine.
  std::vector<std::span<const std::uint8_t>> parts;
  // The span points at the `payload` parameter, which lives in this coroutine's frame until the
  // awaited send is over.
  parts.emplace_back(payload);
  co_return co_await send_chunked_parts(type, std::move(chunk_type), std::move(parts));
}

asio::awaitable<QtnSender::Result> QtnSender::send_chunked_parts(
    std::uint8_t type, std::string chunk_type, std::vector<std::span<const std::uint8_t>> parts,
    std::optional<ChunkHash> hash) {
  auto cutter = ChunkCutter::create(type, std::move(chunk_type), std::move(parts), hash);
  if (!cutter) co_return std::unexpected(std::move(cutter.error()));
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> dgram;
  // A payload of 3000 bytes makes three chunks of 1200, 1200 and 600 bytes. `dgram` is reused for
  // each, which is sound because send_raw is awaited to its end before the next build overwrites
  // it.
  for (std::uint32_t i = 0; i < cutter->count(); ++i) {
    if (auto built = cutter->build(i, dgram); !built) co_return std::unexpected(std::move(built.error()));
    // Takes the route current at that moment, so after a follow the remaining chunks go to the new
    // target.
    auto r = co_await send_raw(dgram);
    // The first chunk that no target took ends the payload: the chunks before it are already sent
    // and the rest are not tried.
    if (!r) co_return std::unexpected(r.error().in_chunk(i));
    pace.expires_after(kChunkPacing);
    co_await pace.async_wait(asio::use_awaitable);
  }
  co_return Result{};
}

asio::awaitable<QtnSender::Result> QtnSender::send_waveform(std::string track_key,
                                                            std::vector<std::uint8_t> waveform,
                                                            bool replace) {
  co_return co_await send_waveform(
      std::move(track_key), std::make_shared<const std::vector<std::uint8_t>>(std::move(waveform)), replace);
}

// The shared handle keeps the waveform's bytes alive while the chunks go out, without copying
// them. A `hash` given here goes into the chunks as it is, so it must have been computed for the
// same key, waveform and `replace`.
asio::awaitable<QtnSender::Result> QtnSender::send_waveform(
    std::string track_key, std::shared_ptr<const std::vector<std::uint8_t>> waveform, bool replace,
    std::optional<ChunkHash> hash) {
  // A null handle is sent as an empty waveform, not refused.
  if (!waveform) waveform = std::make_shared<const std::vector<std::uint8_t>>();
  auto frame = encode_waveform_frame(payload_hash(track_key), waveform->size(), replace);
  if (!frame) co_return std::unexpected("marshal waveform payload: " + frame.error());
  const std::size_t size = frame->head.size() + waveform->size() + frame->tail.size();
  std::vector<std::span<const std::uint8_t>> parts;
  // The order matters: only head, data and tail in sequence form the encoded payload. The spans
  // refer to `frame` and `waveform`, which both stay in this frame until the send ends.
  parts.emplace_back(frame->head);
  parts.emplace_back(*waveform);
  parts.emplace_back(frame->tail);
  auto r = co_await send_chunked_parts(kTypeChunk, "waveform", std::move(parts), hash);
  if (r) VB_INFO(qlog(), "[QTN] Sent waveform: {} bytes (replace={})", size, replace);
  co_return r;
}

asio::awaitable<QtnSender::Result> QtnSender::send_beatgrid(std::string track_key,
                                                            std::vector<BeatgridMarkerMsg> markers,
                                                            std::uint32_t total_beats) {
  BeatgridPayload p{payload_hash(track_key), total_beats, std::move(markers)};
  auto bytes = encode(p);
  if (!bytes) co_return std::unexpected("marshal beatgrid payload: " + bytes.error());
  // Read before the encoded bytes are moved into the send; the log line needs it afterwards.
  const std::size_t size = bytes->size();
  const std::size_t count = p.markers.size();
  auto r = co_await send_chunked(kTypeChunk, "beatgrid", std::move(*bytes));
  if (r) VB_INFO(qlog(), "[QTN] Sent beatgrid: {} markers, {} beats, {} bytes", count, total_beats, size);
  co_return r;
}

asio::awaitable<QtnSender::Result> QtnSender::send_cues(std::string track_key, std::vector<CueMsg> cues) {
  CuesPayload p{payload_hash(track_key), std::move(cues)};
  auto bytes = encode(p);
  if (!bytes) co_return std::unexpected("marshal cues payload: " + bytes.error());
  const std::size_t size = bytes->size();
  const std::size_t count = p.cues.size();
  // Counted for the log line only; hot cues and others travel in the same list.
  const auto hot = std::count_if(p.cues.begin(), p.cues.end(), [](const CueMsg& c) { return c.hotcue; });
  auto r = co_await send_chunked(kTypeChunk, "cues", std::move(*bytes));
  if (r) VB_INFO(qlog(), "[QTN] Sent cues: {} cues ({} hot), {} bytes", count, hot, size);
  co_return r;
}

}  // namespace qtn
