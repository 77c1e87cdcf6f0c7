#pragma once
// The QTN's unicast datagrams while the QTN is on the subnet of one or more of the bridge's
// adapters (reached on a link of its own, no router): the sender learns on which link it
// answers and says when it answers on none.
//
// A thread of its own watches, every kPeriod, off every sending path: it follows the adapters
// on the QTN's subnet as they come, go and come back under a new interface index (a socket
// tied to each), and asks the kernel's neighbour table for the QTN's entry on each link (a
// query for that one address).
//
// With the right to send raw frames it also asks the QTN itself where the kernel's word is old,
// and reads the QTN's replies whatever their destination, so that a QTN unplugged or moved shows
// within seconds, not when the kernel's entry fails. Without that right the kernel's own cycle
// is the word: REACHABLE, then STALE, DELAY and PROBE while the kernel checks again, is a QTN
// that answers; INCOMPLETE, FAILED and no entry are not (see answer_age). A QTN that goes away
// is then said once the kernel's checks have failed (kernel_failure_bound).
//
// Datagrams go by the link the QTN answers on (the bridge's own when several, and the one
// chosen for as long as it answers, so the source address holds), by each link until one is
// known. Unanswered on every link for kUnansweredAfter of the watch's own time (a pause of the
// process or the machine counts as none), reach() says so; what is sent never depends on it.
// Multicast copies go by the ordinary socket. Thread-safe: the senders read atomics and copy
// the link set's handle under a lock held for the copy only.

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

// What one look found of the QTN on one link.
struct LinkEvidence {
  std::optional<platform::NeighbourEntry> entry;       // the kernel's entry; none: no entry at all
  std::optional<std::chrono::milliseconds> reply_age;  // since the bridge last read a reply of the QTN there
  std::optional<platform::HardwareAddress> adapter;    // the adapter's own hardware address
};

// The age of the evidence that the QTN answers on a link, or none when there is none (pure).
// `probing`: the bridge sends lookups of its own and reads the replies, so an entry's word must
// be fresh: confirmed within kFreshAnswer, or a reply read within that. Without them the
// kernel's cycle is read for what it is: REACHABLE, STALE, DELAY and PROBE entries answer now
// (a STALE entry is the kernel's word that the host answered, and the kernel checks it again
// once datagrams go to it). PERMANENT and NOARP entries are an administrator's word and answer
// now, but for the NOARP entry of an adapter that looks up no addresses: it holds the adapter's
// own hardware address, and frames sent by it reach nobody.
inline constexpr std::chrono::milliseconds kFreshAnswer{2000};
std::optional<std::chrono::milliseconds> answer_age(const LinkEvidence& evidence, bool probing);

// Why the QTN cannot be reached, in a user's words, with `links_on_subnet` of
// the bridge's adapters on its subnet: what the window's status line says
// after "The QTN address … cannot be reached: ". The detail goes to the log.
std::string unreached_words(std::size_t links_on_subnet);

class LinksSocket final : public DatagramSocket {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);
  // With lookups of its own: a check of the QTN alone (to the hardware address it answered
  // from) on a link whose word is older than kProbeAfter, at most every kProbeAfter; a lookup
  // of the whole link while the QTN answers there at most every kLookupWhileAnswering, and
  // while it does not, at most every kLookupEvery.
  static constexpr auto kProbeAfter = std::chrono::milliseconds(1000);
  static constexpr auto kLookupWhileAnswering = std::chrono::milliseconds(5000);
  static constexpr auto kLookupEvery = std::chrono::milliseconds(1000);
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
  std::error_code reach() const override;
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
  // The watch thread's own record of one link.
  struct LinkWatch {
    unsigned index = 0;
    Clock::time_point looked_up{};  // the last lookup of the whole link
    Clock::time_point checked{};    // the last check of the QTN alone
    std::optional<Clock::time_point> replied;
    std::optional<platform::HardwareAddress> qtn_hardware;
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
  // What the window says (a user's words) and what the log says (the adapters, the lookups).
  std::string unanswered_text(const LinkSet& set) const;
  std::string unanswered_detail(const LinkSet& set) const;
  LinkWatch& watch_of(unsigned index);
  void send_lookups(const Link& link, LinkWatch& w, std::optional<std::chrono::milliseconds> age,
                    Clock::time_point now);

  std::shared_ptr<DatagramSocket> primary_;
  Ipv4 qtn_;
  std::string qtn_text_;
  Ipv4 bridge_;
  // Without lookups of its own: how long the kernel may take to say the QTN gone, with the
  // watch's own judgement, as "about N s"; empty when unknown.
  std::string kernel_delay_;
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
  std::vector<LinkWatch> watches_;
  Clock::time_point since_{};
  Clock::time_point last_look_{};
  Clock::time_point last_answer_{};
  bool first_follow_ = true;

  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once everything above is made
};

}  // namespace qtn
