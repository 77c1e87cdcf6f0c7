#include "rt/rwlock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(RwLocked, TryReadFailsWhileWriterHoldsOrWaits) {
  rt::RwLocked<int> v(1);
  {
    auto w = v.write();
    EXPECT_FALSE(v.try_read().has_value());
  }
  auto r = v.read();  // a reader holds the lock
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    auto w = v.write();  // waits behind the reader
    *w = 2;
    writer_done = true;
  });
  // Give the writer time to queue; a reader arriving now must not jump it.
  for (int i = 0; i < 200 && !writer_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (i == 50) {
      EXPECT_FALSE(v.try_read().has_value());
    }
  }
  EXPECT_FALSE(writer_done.load());
  { auto release = std::move(r); }
  writer.join();
  ASSERT_TRUE(v.try_read().has_value());
  EXPECT_EQ(**v.try_read(), 2);
}

TEST(RwLocked, ManyReadersTogether) {
  rt::RwLocked<int> v(5);
  auto a = v.read();
  auto b = v.try_read();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a + **b, 10);
  EXPECT_FALSE(v.try_write().has_value());
}

}  // namespace
