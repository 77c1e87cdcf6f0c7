#pragma once
// Who may move a DJ's players: the sources from which the QTN listener carries
// out transport commands (type 4). Requests, chunked commands and discovery
// stay open to any source; transport commands act on the stage, so they are
// taken only from
//   - the address the QtnSender sends to now (the configured QTN, or the
//     127.0.0.1 fallback the bridge fell back to),
//   - this machine's own addresses (loopback included),
//   - with multicast on, the QTN clients currently in the discovery table.

#include <asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/interfaces.h"
#include "qtn/sender.h"

namespace networking {

class QtnDiscovery;

class CommandSourceCheck {
 public:
  CommandSourceCheck(std::shared_ptr<qtn::QtnSender> sender,
                     std::shared_ptr<const platform::InterfaceSource> interfaces);

  // Called once per transport command, on the listener's task only. The
  // QTN's address is resolved at the sender's own pace (host names at most
  // once a second); the machine's addresses are listed only when the cheaper
  // tests fail, and at most once a second, so a flood of refused commands
  // costs little.
  bool allowed(const asio::ip::address& source, const QtnDiscovery* discovery);

 private:
  bool is_own_address(const asio::ip::address_v4& addr);

  std::shared_ptr<qtn::QtnSender> sender_;
  std::shared_ptr<const platform::InterfaceSource> interfaces_;
  std::vector<platform::Ipv4> own_addresses_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
};

}  // namespace networking
