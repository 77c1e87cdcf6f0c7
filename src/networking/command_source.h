#pragma once
// Who may move a DJ's players: the sources from which the QTN listener carries
// out transport commands (type 4). Requests, chunked commands and discovery
// stay open to any source; transport commands act on the stage, so they are
// taken only from
//   - the address the QtnSender sends to (the configured QTN, or the
//     127.0.0.1 fallback the bridge fell back to),
//   - this machine's own addresses (loopback included),
//   - with multicast on, the QTN clients currently in the discovery table.

#include <asio/ip/address.hpp>
#include <memory>

#include "platform/interfaces.h"
#include "qtn/sender.h"

namespace networking {

class QtnDiscovery;

class CommandSourceCheck {
 public:
  CommandSourceCheck(std::shared_ptr<qtn::QtnSender> sender,
                     std::shared_ptr<const platform::InterfaceSource> interfaces);

  // Called once per transport command, on the listener's task. The QTN's
  // address is resolved at the sender's own pace (host names at most once a
  // second); the interfaces are listed only when the cheaper tests fail.
  bool allowed(const asio::ip::address& source, const QtnDiscovery* discovery) const;

 private:
  std::shared_ptr<qtn::QtnSender> sender_;
  std::shared_ptr<const platform::InterfaceSource> interfaces_;
  std::unique_ptr<qtn::SendTarget> target_;
};

}  // namespace networking
