#include "rt/blocking.h"

#include <asio/execution_context.hpp>
#include <vector>

namespace rt::detail {

namespace {

// Ends the context's owed results when the context shuts down: before the
// strands and the scheduler it would post into go.
class OwedResultsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit OwedResultsService(asio::execution_context& context)
      : asio::execution_context::service(context), owed_(std::make_shared<OwedResults>()) {}

  std::shared_ptr<OwedResults> owed() const { return owed_; }

 private:
  void shutdown() override { owed_->end(); }

  std::shared_ptr<OwedResults> owed_;
};

}  // namespace

std::shared_ptr<OwedResults> OwedResults::of(asio::execution_context& context) {
  return asio::use_service<OwedResultsService>(context).owed();
}

void OwedResults::end() {
  std::vector<std::shared_ptr<void>> dropped;
  {
    const std::lock_guard lock(mutex);
    ended = true;
    for (Owed* owed : owing) dropped.push_back(owed->take());
    owing.clear();
  }
  // The awaiting sides go here, while their context still lives, without the
  // lock: their frames' destructors may end other work.
  dropped.clear();
}

}  // namespace rt::detail
