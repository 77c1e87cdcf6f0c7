/*
 * Keeps the record of which devices have been heard, which are connected and when a failed connect
 * may be tried again. A token enters through heard(), is offered for connection by due(), takes a
 * slot in admit() and gives it back in finished(), which also sets the next retry time. expire()
 * and heard() don't close a connection themselves: they raise its end signal, and the entry and
 * slot stay taken until finished() is called. The tables share one non-recursive mutex, so a
 * method that holds it must not call another that locks.
 */
#include "stagelinq/admission.h"

#include <algorithm>

namespace stagelinq {

Admission::Heard Admission::heard(const DiscoveredDevice& device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device.token);
  if (it != devices_.end()) {
    it->second = device;
    // A player that came back on a new address announces its old token: the
    // connection to the old address is a ghost that holds the admission.
    if (const auto a = active_.find(device.token); a != active_.end()) {
      // Only announcements from the connected address refresh heard_at, so a token heard solely
      // from elsewhere lets it age until the move is reported.
      if (a->second.ip == device.ip) {
        a->second.heard_at = device.last_seen;
      } else if (device.last_seen - a->second.heard_at > prolink::kDeckLimits.moved_after) {
        a->second.end->request(EndSignal::Why::Moved, device.ip);
      }
    }
    return Heard::Known;
  }
  // Known tokens returned above, so a full table still refreshes its own devices.
  if (devices_.size() >= limits_.max_devices) return Heard::Refused;
  devices_.emplace(device.token, device);
  return Heard::New;
}

void Admission::expire(rt::Instant now, const std::vector<Token>& there) {
  std::lock_guard lock(mutex_);
  if (last_expiry_ && now - *last_expiry_ < limits_.expiry_every) return;
  last_expiry_ = now;
  for (auto it = devices_.begin(); it != devices_.end();) {
    const bool streams = std::find(there.begin(), there.end(), it->first) != there.end();
    if (now - it->second.last_seen > limits_.expire_after && !streams) {
      // A running connection keeps its own back-off entry until it ends, and
      // ends now: a device that stopped announcing itself is gone, whether
      // or not its stream has noticed yet.
      if (const auto a = active_.find(it->first); a != active_.end()) {
        a->second.end->request(EndSignal::Why::Silent);
      } else {
        // With no connection there will be no finished() to drop this entry, so it goes here.
        retries_.erase(it->first);
      }
      warned_.erase(it->first);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Admission::expiry_due(rt::Instant now) const {
  std::lock_guard lock(mutex_);
  return !last_expiry_ || now - *last_expiry_ >= limits_.expiry_every;
}

void Admission::resumed(rt::Instant now) {
  std::lock_guard lock(mutex_);
  // max keeps an announcement already dated after `now` from being moved back.
  for (auto& [token, d] : devices_) d.last_seen = std::max(d.last_seen, now);
  for (auto& [token, a] : active_) a.heard_at = std::max(a.heard_at, now);
}

bool Admission::due(const Token& token, rt::Instant now) const {
  std::lock_guard lock(mutex_);
  if (active_.contains(token)) return false;
  auto r = retries_.find(token);
  return r == retries_.end() || now >= r->second.retry_at;
}

bool Admission::unreachable(const Token& token, const Ipv4& from, rt::Instant now) {
  std::lock_guard lock(mutex_);
  if (!devices_.contains(token)) return false;  // only known tokens hold entries
  // Creates the entry with 0 attempts if there is none; an existing count is left alone.
  auto& r = retries_[token];
  r.retry_at = now + limits_.unreachable_retry;
  // The token is marked even when the address check below withholds the warning, so it stays quiet
  // until it expires.
  if (!warned_.insert(token).second) return false;
  // Pruning first means that any address still found below was warned within warn_every.
  std::erase_if(warned_at_, [&](const auto& kv) { return now - kv.second >= limits_.warn_every; });
  if (warned_at_.contains(from) || warned_at_.size() >= limits_.max_devices) return false;
  warned_at_.emplace(from, now);
  return true;
}

std::optional<Admission::Ticket> Admission::admit(const Token& token) {
  std::lock_guard lock(mutex_);
  if (active_.contains(token)) return std::nullopt;
  auto free = std::find(in_use_.begin(), in_use_.end(), false);
  if (free == in_use_.end()) return std::nullopt;
  *free = true;
  const auto d = devices_.find(token);
  auto end = std::make_shared<EndSignal>();
  if (d != devices_.end()) {
    active_.emplace(token, Active{d->second.ip, d->second.last_seen, end});
  } else {
    active_.emplace(token, Active{Ipv4{}, rt::Instant{}, end});
  }
  auto r = retries_.find(token);
  // in_use_ and kSlots share indexes: if only the first is taken, index 1 gives slot 3. An entry
  // left by unreachable() alone has 0 attempts and doesn't count as a retry.
  return Ticket{kSlots[static_cast<std::size_t>(free - in_use_.begin())],
                r != retries_.end() && r->second.attempts != 0, std::move(end)};
}

void Admission::finished(const Token& token, std::uint8_t slot, bool connected, rt::Instant now) {
  std::lock_guard lock(mutex_);
  if (connected || !devices_.contains(token)) {
    // An expired device starts afresh when it is heard again.
    retries_.erase(token);
  } else {
    auto& r = retries_[token];
    // Stops at the maximum, since wrapping to 0 would restart the back-off at its shortest.
    if (r.attempts < UINT32_MAX) ++r.attempts;
    r.retry_at = now + backoff(r.attempts);
  }
  active_.erase(token);
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    if (kSlots[i] == slot) in_use_[i] = false;
  }
}

std::optional<std::vector<Ipv4>> Admission::try_device_addresses() const {
  std::vector<Ipv4> out;
  if (!try_device_addresses(out)) return std::nullopt;
  return out;
}

bool Admission::try_device_addresses(std::vector<Ipv4>& out) const {
  // Never waits for the mutex; when it is held, `out` keeps its earlier contents.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out.clear();
  for (const auto& [token, d] : devices_) out.push_back(d.ip);
  return true;
}

std::size_t Admission::known() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

std::size_t Admission::slots_in_use() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(in_use_.begin(), in_use_.end(), true));
}

std::optional<ConnectRetry> Admission::retry_of(const Token& token) const {
  std::lock_guard lock(mutex_);
  auto r = retries_.find(token);
  if (r == retries_.end()) return std::nullopt;
  return r->second;
}

std::chrono::milliseconds Admission::backoff(std::uint32_t attempts) const {
  // With the default limits, attempt 3 gives exponent 2 and 4 s; attempt 6 gives 32 s, cut to 30
  // s. The bound of 5 also keeps the shift valid for huge counts, and the zero test prevents
  // unsigned wrap.
  const std::uint32_t exp = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 5);
  return std::min(limits_.backoff_unit * (1u << exp), limits_.backoff_cap);
}

}  // namespace stagelinq
