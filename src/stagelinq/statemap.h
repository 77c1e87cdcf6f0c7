#pragma once
// The StateMap client: subscribes to a player's deck state and writes it into
// the shared deck model, decks 2p-1 and 2p for player p.
//
// StateMapSession holds the per-connection rules (assignment, values waiting
// for it, download requests) apart from the socket, so they can be driven
// frame by frame; statemap_client is the task around it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/clock.h"
#include "rt/rate_limit.h"
#include "rt/task.h"
#include "stagelinq/context.h"
#include "stagelinq/service_wire.h"

namespace stagelinq {

// The 30 subscribed state paths, in the order they are sent.
std::vector<std::string> statemap_subscriptions();

struct StateUpdateResult {
  bool wrote = false;         // a deck field changed
  bool path_changed = false;  // the deck's track path changed
  bool refused = false;       // the deck is gone or another connection owns it
  bool load_begun = false;    // nothing written: the value begins another track's load
};

// One value applied to one deck, under the deck model's write lock. Only a
// deck the connection owns is written. Calls on_deck_changed after the lock
// is released when a field changed. With `hold_a_load`, a value that would
// change the title, path, artist or length of the deck's track writes
// nothing and reports load_begun. A track change is dated `now` (the
// session's clock; the steady clock's present when absent).
StateUpdateResult apply_state_update(std::string_view path, std::string_view json, std::uint8_t deck,
                                     std::uint64_t owner, const prolink::SharedObserverState& state,
                                     const std::function<void(std::uint8_t)>& on_deck_changed,
                                     bool hold_a_load = false, std::optional<rt::Instant> now = std::nullopt);

// The latest value per deck path, in the order the paths were last updated,
// at most this many paths, and in bytes (path and value) at most
// kMaxPendingValueBytes a value and kMaxPendingBytes in all: kept before the
// player number is known and replayed at the assignment, and kept after it
// so that decks taken back from a device that had displaced this one get
// the device's whole state.
inline constexpr std::size_t kMaxPendingPaths = 64;
inline constexpr std::size_t kMaxPendingValueBytes = 64 * 1024;
inline constexpr std::size_t kMaxPendingBytes = 1024 * 1024;
// A track path longer than this is refused: it names no file a player holds.
inline constexpr std::size_t kMaxTrackPathBytes = 4096;
// Download-request lines a session writes per period before it leaves them out.
inline constexpr std::size_t kRequestLineBurst = 16;

// A track loaded over a loaded deck or onto an empty one: its values are
// gathered from the first one that changes the deck's track until the track
// is whole, or until none of them changed for Timings::load_gather (at most
// Timings::load_gather_cap from the first), and written together, one track
// change (see apply_deck_value). A value sent again unchanged counts for
// nothing. Meanwhile the deck is held back.
class StateMapSession {
 public:
  explicit StateMapSession(const DeviceContext& ctx,
                           std::shared_ptr<const rt::Clock> clock = rt::steady_clock());

  // A gathered load whose moment is over is written before the frame.
  void handle_frame(ByteSpan frame);
  // A read that brought no frame: a gathered load whose moment is over is
  // written, the decks' values are the device's as of now (the status record's drained_at),
  // and a displaced session looks whether its decks are free again.
  void handle_quiet();
  // The socket holds nothing more: the decks' values are the device's as of now.
  void handle_read_empty();
  // The stream was read empty since the bridge's last pause ended.
  bool read_empty_since_pause() const;
  // How long until a gathered load is due, when one is gathered.
  std::optional<Millis> next_load_in() const;

  bool assigned() const { return base_ != 0; }
  // Assigned, but another connection holds the decks (as far as it knows).
  bool displaced() const { return displaced_; }
  std::uint8_t deck_base() const { return base_; }
  std::size_t pending() const { return pending_.size(); }
  std::size_t pending_bytes() const { return pending_bytes_; }

 private:
  struct Pending {
    std::string path;
    bool second_deck = false;
    std::string json;
  };
  // One device deck's load over its loaded track, being gathered.
  struct Load {
    bool open = false;
    rt::Instant since{};
    rt::Instant last{};                                       // its latest value that changed
    std::vector<std::pair<std::string, std::string>> values;  // path, JSON
    std::size_t bytes = 0;
  };
  rt::Instant due(const Load& load) const;
  void log(const std::string& line) const;
  void assign(std::uint8_t player);
  void report_connected(std::uint8_t base) const;
  // Every kept value onto the decks that just became this connection's.
  void replay();
  void take_back_if_free();
  // `repeat`: the device sent this value before, unchanged; `renamed`: a
  // TrackName other than the one it sent before.
  void apply_deck_value(std::string_view path, bool second_deck, std::string_view json,
                        const StateValue& value, bool repeat, bool renamed);
  // The latest value kept for `path`, if any.
  const std::string* kept(std::string_view path) const;
  // The deck's gathered load names all of another track.
  bool load_whole(bool second_deck) const;
  void request_download(std::uint8_t deck);
  void keep_pending(std::string_view path, bool second_deck, std::string_view json, const StateValue& value);
  static bool load_full(const Load& load, std::string_view path, std::string_view json);
  void gather(Load& load, std::string_view path, std::string_view json);
  // Writes the gathered loads whose moment has ended, but for one that
  // `next_path` (the value about to be read) goes on with.
  void settle_due_loads(std::string_view next_path = {});
  void settle_load(bool second_deck);

  const DeviceContext& ctx_;
  std::shared_ptr<const rt::Clock> clock_;
  Load loads_[2];
  std::string ip_;
  std::uint8_t base_ = 0;
  bool displaced_ = false;
  std::optional<rt::Instant> read_empty_at_;
  std::vector<Pending> pending_;
  std::size_t pending_bytes_ = 0;
  // The frame in hand: its path, its JSON text and what that holds, in
  // storage kept from one frame to the next.
  std::string path_;
  std::string json_;
  StateValue value_;
  std::uint64_t messages_ = 0;  // values read
  std::uint64_t frames_ = 0;    // every frame, readable or not
  // Lines a device can cause with every frame, once the first ones are out.
  rt::LogRateLimiter lines_;
  // One line per track path: a few at once as loads write them, a burst a
  // period under a flood of paths.
  rt::LogRateLimiter request_lines_{rt::steady_clock(), rt::LogRateLimiter::kDefaultPeriod,
                                    rt::LogRateLimiter::kDefaultMaxKeys, kRequestLineBurst};
};

// The task body; ends on a connect, announce or subscribe failure, a read
// error, or once the observer stops.
asio::awaitable<void> statemap_client(DeviceContext ctx, std::uint16_t port);

}  // namespace stagelinq
