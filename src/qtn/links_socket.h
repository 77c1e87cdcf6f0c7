#pragma once
// The QTN's unicast datagrams while the QTN is on the subnet of one or more of the bridge's
// adapters (reached on a link of its own, no router): the sender learns on which link it
// answers and says when it answers on none.
//
// A thread of its own watches, every kPeriod, off every sending path: it follows the adapters
// on the QTN's subnet as they come, go and come back under a new interface index (a socket
// tied to each), asks the kernel's neighbour table for the QTN's entry on each link (a query
// for that one address), and sends its own address lookup on a link whose entry the kernel
// has not confirmed lately, so that a QTN unplugged or moved to another link shows within
// seconds, not when the kernel's entry expires. Only an entry confirmed within kFreshAnswer is an
// answer (any reachable one when the bridge may not send lookups: the kernel's word is all
// there is); stale, delayed, probing, failed and NOARP entries are not.
//
// Datagrams go by the link the QTN answers on (the bridge's own when several), by each link
// until one is known. Unanswered on every link for kUnansweredAfter of the watch's own time
// (a pause of the process or the machine counts as none), each send says so with its error.
// Multicast copies go by the ordinary socket. Thread-safe: the senders read one atomic and
// copy the link set's handle under a lock held for the copy only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/neighbour.h"
#include "qtn/sender.h"

namespace qtn {

// The age of the evidence an entry gives that the QTN answers on its link, or none when the
// entry is no answer (pure). `probing`: the bridge sends its own lookups, so a reachable
// entry must have been confirmed within kFreshAnswer; without them any reachable one counts.
// A permanent entry (fixed by hand) counts as just confirmed.
inline constexpr std::chrono::milliseconds kFreshAnswer{2000};
std::optional<std::chrono::milliseconds> answer_age(const platform::NeighbourEntry& entry, bool probing);

class LinksSocket final : public DatagramSocket {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);
  // A lookup of its own on a link whose entry is older than this, at most every kProbeEvery.
  static constexpr auto kProbeAfter = std::chrono::milliseconds(1000);
  static constexpr auto kProbeEvery = std::chrono::milliseconds(500);
  static constexpr auto kUnansweredAfter = std::chrono::milliseconds(2250);
  // A look this late after the one before follows a pause: nobody's silence.
  static constexpr auto kGap = std::chrono::milliseconds(1000);

  // A socket tied to one link's adapter; null when it cannot be made (the factory says why).
  using OpenLink = std::function<std::shared_ptr<DatagramSocket>(const QtnLink&)>;

  LinksSocket(std::shared_ptr<DatagramSocket> primary, Ipv4 qtn, std::string qtn_text, Ipv4 bridge,
              OpenLink open_link, std::shared_ptr<const platform::InterfaceSource> interfaces);
  ~LinksSocket() override;
  LinksSocket(const LinksSocket&) = delete;
  LinksSocket& operator=(const LinksSocket&) = delete;

  std::error_code send_to(std::span<const std::uint8_t> datagram, const SendTarget& target) override;
  // The adapters it sends by now, as "a, b".
  std::string link_names() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Link {
    QtnLink link;
    std::optional<platform::HardwareAddress> hardware;
    std::shared_ptr<DatagramSocket> socket;
  };
  struct LinkSet {
    std::vector<Link> links;
    std::vector<QtnLink> plain;
    std::string names;
    unsigned bridge_index = 0;
  };
  struct UnansweredCategory final : std::error_category {
    mutable std::mutex mutex;
    std::string text;
    const char* name() const noexcept override { return "qtn link"; }
    std::string message(int) const override;
  };

  std::shared_ptr<const LinkSet> current() const;
  void watch(std::stop_token stop);
  void look(Clock::time_point now);
  void follow_adapters();
  std::string unanswered_text(const LinkSet& set) const;

  std::shared_ptr<DatagramSocket> primary_;
  Ipv4 qtn_;
  std::string qtn_text_;
  Ipv4 bridge_;
  OpenLink open_link_;
  std::shared_ptr<const platform::InterfaceSource> interfaces_;
  UnansweredCategory unanswered_category_;

  mutable std::mutex set_mutex_;  // held only to copy or swap set_
  std::shared_ptr<const LinkSet> set_;
  std::atomic<unsigned> chosen_{0};  // interface index of the link chosen; 0: by each
  std::atomic<bool> unanswered_{false};

  // The watch thread's own.
  platform::NeighbourQuery query_;
  platform::AddressProbe probe_;
  std::vector<std::pair<unsigned, Clock::time_point>> probed_;
  Clock::time_point since_{};
  Clock::time_point last_look_{};
  Clock::time_point last_answer_{};
  bool first_follow_ = true;

  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once everything above is made
};

}  // namespace qtn
