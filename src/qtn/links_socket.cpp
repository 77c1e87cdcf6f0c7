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

std::optional<std::chrono::milliseconds> answer_age(const LinkEvidence& evidence, bool probing) {
  using std::chrono::milliseconds;
  std::optional<milliseconds> age;
  auto take = [&](milliseconds a) { age = age ? std::min(*age, a) : a; };
  if (probing && evidence.reply_age && *evidence.reply_age <= kFreshAnswer) take(*evidence.reply_age);
  if (const auto& entry = evidence.entry) {
    constexpr std::uint16_t kCycle = platform::kNeighbourReachable | platform::kNeighbourStale |
                                     platform::kNeighbourDelay | platform::kNeighbourProbe;
    if (entry->state & platform::kNeighbourPermanent) {
      take(milliseconds(0));
    } else if (entry->state & platform::kNeighbourNoArp) {
      if (!(entry->hardware && evidence.adapter && *entry->hardware == *evidence.adapter))
        take(milliseconds(0));
    } else if (entry->state & kCycle) {
      if (!probing) {
        take(milliseconds(0));
      } else if (const milliseconds confirmed(entry->confirmed_ms.value_or(0)); confirmed <= kFreshAnswer) {
        take(confirmed);
      }
    }
  }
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
    VB_INFO(
        qlog(),
        "QTN {}: the bridge cannot send address lookups of its own ({}): whether the QTN answers is the "
        "kernel's word alone, and a QTN that goes away is said {} after its last answer. The right to send "
        "raw frames (CAP_NET_RAW, e.g. sudo setcap cap_net_raw+ep on the program) makes that 3 s",
        qtn_text_, probe_.open_error(),
        kernel_delay_.empty() ? "once the kernel's checks fail" : kernel_delay_);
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
  // No adapter on its subnet now: the system's route is all there is.
  if (set->links.empty()) return primary_->send_to(datagram, target);
  bool delivered = false;
  std::error_code failed;
  for (const auto& l : set->links) {
    const std::error_code ec = l.socket->send_to(datagram, target);
    if (ec)
      failed = ec;
    else
      delivered = true;
  }
  return delivered ? std::error_code{} : failed;
}

std::error_code LinksSocket::reach() const {
  return unanswered_.load(std::memory_order_relaxed) ? std::error_code{1, unanswered_category_}
                                                     : std::error_code{};
}

std::string unreached_words(std::size_t links_on_subnet) {
  // Short: the status line is a third of the window wide, and two lines is all it should take.
  if (links_on_subnet == 0) return "no network of this computer leads to it";
  if (links_on_subnet == 1) return "it does not answer. Is it on and cabled?";
  return "it answers on none of its networks";
}

std::string LinksSocket::unanswered_text(const LinkSet& set) const {
  return unreached_words(set.links.size());
}

std::string LinksSocket::unanswered_detail(const LinkSet& set) const {
  if (set.links.empty()) return "none of the bridge's adapters is on its subnet now";
  std::string text;
  if (set.links.size() == 1)
    text = fmt::format("it is on the subnet of {} and has not answered the {} address lookups there",
                       set.names, probe_.usable() ? "bridge's" : "system's");
  else
    text = fmt::format("it is on the subnet of more than one adapter ({}) and has answered on none of them",
                       set.names);
  if (!probe_.usable())
    text += fmt::format(
        ". Run as an ordinary user, the bridge hears this from the system, {} after the QTN's last answer; "
        "the right to send raw frames (CAP_NET_RAW) makes it 3 s",
        kernel_delay_.empty() ? "once the system's checks fail" : kernel_delay_);
  return text;
}

LinksSocket::LinkWatch& LinksSocket::watch_of(unsigned index) {
  for (auto& w : watches_)
    if (w.index == index) return w;
  LinkWatch w;
  w.index = index;
  return watches_.emplace_back(std::move(w));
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
  std::optional<std::chrono::milliseconds> longest;
  for (const auto& l : next->links)
    if (const auto bound = platform::kernel_failure_bound(l.link.name);
        bound && (!longest || *bound > *longest))
      longest = bound;
  // The kernel's checks, then the watch's own judgement and one look.
  kernel_delay_ =
      longest ? fmt::format("within about {} s", (*longest + kUnansweredAfter + kPeriod).count() / 1000 + 1)
              : std::string();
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

// The bridge's own lookups on a link whose word is old: a check of the QTN alone while it
// answers there, a lookup of the whole link while it does not (or its hardware address is not
// known), each at its own pace.
void LinksSocket::send_lookups(const Link& l, LinkWatch& w, std::optional<std::chrono::milliseconds> age,
                               Clock::time_point now) {
  if (!probe_.usable() || !l.hardware || (age && *age < kProbeAfter)) return;
  if (age && w.qtn_hardware) {
    if (now - w.checked < kProbeAfter) return;
    w.checked = now;
    (void)probe_.send(l.link.index, *l.hardware, l.link.address, qtn_, w.qtn_hardware);
    return;
  }
  if (now - w.looked_up < (age ? kLookupWhileAnswering : kLookupEvery)) return;
  w.looked_up = now;
  (void)probe_.send(l.link.index, *l.hardware, l.link.address, qtn_);
}

void LinksSocket::look(Clock::time_point now) {
  if (now - last_look_ > kGap) since_ = now;
  last_look_ = now;
  follow_adapters();
  const auto set = current();
  const bool probing = probe_.usable();
  std::erase_if(watches_, [&](const LinkWatch& w) {
    return std::none_of(set->links.begin(), set->links.end(),
                        [&](const Link& l) { return l.link.index == w.index; });
  });
  if (probing)
    probe_.read_replies(qtn_, [&](unsigned index, const platform::HardwareAddress& hw) {
      for (auto& w : watches_)
        if (w.index == index) {
          w.replied = now;
          w.qtn_hardware = hw;
        }
    });
  std::vector<unsigned> answered, fresh;
  const unsigned held = chosen_.load();
  bool unreadable = false, held_unread = false;
  for (const auto& l : set->links) {
    auto& w = watch_of(l.link.index);
    const auto entry = query_.ask(l.link.index, qtn_);
    if (!entry) {
      unreadable = true;
      held_unread = held_unread || l.link.index == held;
      continue;
    }
    LinkEvidence evidence{*entry, std::nullopt, l.hardware};
    if (w.replied)
      evidence.reply_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *w.replied);
    const auto age = answer_age(evidence, probing);
    if (age) {
      answered.push_back(l.link.index);
      last_answer_ = std::max(last_answer_, now - *age);
      // A link the kernel confirms, or that answered the bridge, before one only said stale.
      if (probing || ((*entry)->state & ~(platform::kNeighbourStale | platform::kNeighbourDelay |
                                          platform::kNeighbourProbe)) != 0)
        fresh.push_back(l.link.index);
    }
    if (*entry && (*entry)->hardware && (*entry)->hardware != l.hardware) w.qtn_hardware = (*entry)->hardware;
    send_lookups(l, w, age, now);
  }

  // A query of the link in use that went unanswered (a busy machine) tells nothing: it stays in
  // use, so its datagrams neither go twice nor change their source.
  if (held != 0 && held_unread) return;
  // A table that cannot be read tells nothing: by each link, and nothing said of the QTN.
  if (unreadable && answered.empty()) {
    chosen_.store(0);
    unanswered_.store(false);
    return;
  }
  // The link chosen stays while the QTN answers there, so that its datagrams keep one source:
  // without lookups of its own, that is while the kernel's entry there has not failed. Else the
  // one the kernel confirms or that answered the bridge comes first: a STALE entry on a link
  // nothing is sent by stays STALE.
  unsigned chosen = 0;
  if (held != 0 && std::find(answered.begin(), answered.end(), held) != answered.end()) {
    chosen = held;
  } else {
    auto bit = choose_link(set->plain, fresh, set->bridge_index);
    if (!bit) bit = choose_link(set->plain, answered, set->bridge_index);
    if (bit) chosen = set->plain[static_cast<std::size_t>(std::countr_zero(*bit))].index;
  }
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
      VB_WARN(qlog(), "QTN {} cannot be reached: {}", qtn_text_, unanswered_detail(*set));
  }
}

}  // namespace qtn
