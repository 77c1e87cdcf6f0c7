#include "qtn/links_socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "rt/log.h"

namespace qtn {
namespace {

spdlog::logger& qlog() { return rt::module_log("qtn"); }

}  // namespace

std::optional<std::chrono::milliseconds> answer_age(const platform::NeighbourEntry& entry, bool probing) {
  if (entry.state & platform::kNeighbourPermanent) return std::chrono::milliseconds(0);
  if ((entry.state & platform::kNeighbourReachable) == 0) return std::nullopt;
  const auto age = std::chrono::milliseconds(entry.confirmed_ms.value_or(0));
  if (!probing) return std::chrono::milliseconds(0);
  if (age > kFreshAnswer) return std::nullopt;
  return age;
}

std::string LinksSocket::UnansweredCategory::message(int) const {
  std::lock_guard lock(mutex);
  return text;
}

LinksSocket::LinksSocket(std::shared_ptr<DatagramSocket> primary, Ipv4 qtn, std::string qtn_text, Ipv4 bridge,
                         OpenLink open_link, std::shared_ptr<const platform::InterfaceSource> interfaces)
    : primary_(std::move(primary)),
      qtn_(qtn),
      qtn_text_(std::move(qtn_text)),
      bridge_(bridge),
      open_link_(std::move(open_link)),
      interfaces_(std::move(interfaces)),
      set_(std::make_shared<const LinkSet>()) {
  follow_adapters();
  if (!probe_.usable())
    VB_INFO(qlog(),
            "QTN {}: the bridge cannot send address lookups of its own ({}): whether the QTN answers is the "
            "kernel's word alone",
            qtn_text_, probe_.open_error());
  since_ = last_look_ = Clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

LinksSocket::~LinksSocket() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const LinksSocket::LinkSet> LinksSocket::current() const {
  std::lock_guard lock(set_mutex_);
  return set_;
}

std::string LinksSocket::link_names() const { return current()->names; }

std::error_code LinksSocket::send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) {
  auto addr = target.resolve();
  if (!addr) return addr.error();
  const auto* to = reinterpret_cast<const std::uint8_t*>(&addr->sin_addr.s_addr);
  if (to[0] >= 224 && to[0] <= 239) return primary_->send_to(datagram, target);
  const auto set = current();
  if (const unsigned chosen = chosen_.load(std::memory_order_relaxed); chosen != 0) {
    for (const auto& l : set->links)
      if (l.link.index == chosen) return l.socket->send_to(datagram, target);
  }
  bool delivered = false;
  std::error_code failed;
  // No adapter on its subnet now: the system's route is all there is.
  if (set->links.empty()) {
    failed = primary_->send_to(datagram, target);
    delivered = !failed;
  }
  for (const auto& l : set->links) {
    const std::error_code ec = l.socket->send_to(datagram, target);
    if (ec)
      failed = ec;
    else
      delivered = true;
  }
  if (!delivered) return failed;
  return unanswered_.load(std::memory_order_relaxed) ? std::error_code{1, unanswered_category_}
                                                     : std::error_code{};
}

std::string LinksSocket::unanswered_text(const LinkSet& set) const {
  if (set.links.empty()) return "none of the bridge's adapters is on its subnet now";
  if (set.links.size() == 1)
    return fmt::format("it is on the subnet of {} and has not answered the bridge's address lookups there",
                       set.names);
  return fmt::format("it is on the subnet of more than one adapter ({}) and has answered on none of them",
                     set.names);
}

// The adapters on the QTN's subnet now, each with a socket of its own: kept for a link that
// stays, made for one that comes or returns under a new index.
void LinksSocket::follow_adapters() {
  const auto entries = interfaces_->enumerate();
  if (!entries) return;
  const auto wanted =
      qtn_links(*entries, qtn_, [&](const std::string& name) { return interfaces_->index_of(name); });
  const auto before = current();
  if (wanted == before->plain) return;
  auto next = std::make_shared<LinkSet>();
  for (const auto& w : wanted) {
    std::shared_ptr<DatagramSocket> socket;
    for (const auto& l : before->links)
      if (l.link == w) socket = l.socket;
    if (!socket) socket = open_link_(w);
    if (!socket) continue;
    Link link{w, std::nullopt, std::move(socket)};
    for (const auto& e : *entries)
      if (e.name == w.name && e.hardware) link.hardware = e.hardware;
    if (w.address == bridge_) next->bridge_index = w.index;
    next->names += (next->names.empty() ? "" : ", ") + w.name;
    next->plain.push_back(w);
    next->links.push_back(std::move(link));
  }
  // A link whose socket could not be made is left out, and tried again at the next look.
  if (!std::exchange(first_follow_, false))
    VB_INFO(qlog(), "QTN {}: the adapters on its subnet are now {}", qtn_text_,
            next->names.empty() ? "none" : next->names);
  {
    std::lock_guard lock(unanswered_category_.mutex);
    unanswered_category_.text = unanswered_text(*next);
  }
  std::lock_guard lock(set_mutex_);
  set_ = std::move(next);
}

void LinksSocket::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    look(Clock::now());
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, stop, kPeriod, [] { return false; });
  }
}

void LinksSocket::look(Clock::time_point now) {
  if (now - last_look_ > kGap) since_ = now;
  last_look_ = now;
  follow_adapters();
  const auto set = current();
  std::vector<unsigned> answered;
  bool unreadable = false;
  for (const auto& l : set->links) {
    const auto entry = query_.ask(l.link.index, qtn_);
    if (!entry) {
      unreadable = true;
      continue;
    }
    bool confirmed_lately = false;
    if (*entry) {
      if (const auto age = answer_age(**entry, probe_.usable())) {
        answered.push_back(l.link.index);
        last_answer_ = std::max(last_answer_, now - *age);
        confirmed_lately = *age < kProbeAfter;
      }
    }
    if (confirmed_lately || !probe_.usable() || !l.hardware) continue;
    auto last =
        std::find_if(probed_.begin(), probed_.end(), [&](const auto& p) { return p.first == l.link.index; });
    if (last != probed_.end() && now - last->second < kProbeEvery) continue;
    if (last == probed_.end()) last = probed_.emplace(probed_.end(), l.link.index, now);
    last->second = now;
    (void)probe_.send(l.link.index, *l.hardware, l.link.address, qtn_);
  }
  std::erase_if(probed_, [&](const auto& p) {
    return std::none_of(set->links.begin(), set->links.end(),
                        [&](const Link& l) { return l.link.index == p.first; });
  });

  // A table that cannot be read tells nothing: by each link, and nothing said of the QTN.
  if (unreadable && answered.empty()) {
    chosen_.store(0);
    unanswered_.store(false);
    return;
  }
  unsigned chosen = 0;
  if (const auto bit = choose_link(set->plain, answered, set->bridge_index))
    chosen = set->plain[static_cast<std::size_t>(std::countr_zero(*bit))].index;
  const unsigned before = chosen_.exchange(chosen);
  auto name_of = [&](unsigned index) {
    for (const auto& l : set->plain)
      if (l.index == index) return l.name;
    return std::string("an adapter gone");
  };
  if (chosen != 0) {
    if (unanswered_.exchange(false) || chosen != before)
      VB_INFO(qlog(), "QTN {} answers on {}: its datagrams leave by that adapter", qtn_text_,
              name_of(chosen));
    return;
  }
  if (before != 0)
    VB_INFO(qlog(), "QTN {} no longer answers on {}: looking for it on {}", qtn_text_, name_of(before),
            set->names.empty() ? "no adapter" : set->names);
  const auto quiet_since = std::max(since_, last_answer_);
  if (now - quiet_since >= kUnansweredAfter && !unanswered_.exchange(true)) {
    if (set->links.size() >= 2)
      VB_WARN(qlog(), "QTN {} is on the subnet of {} and has answered on none of them", qtn_text_,
              set->names);
    else
      VB_WARN(qlog(), "QTN {} cannot be reached: {}", qtn_text_, unanswered_text(*set));
  }
}

}  // namespace qtn
