// Runs in a private mount namespace: a tiny tmpfs stands in for a full disk.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>

#include "../manager_fixture.h"

namespace {

using namespace waveform_test;

TEST(WaveformCacheFullDisk, AFailedWriteLeavesNoFileAndStillHandsTheWaveformOver) {
  ManagerFixture f(false);
  const auto mnt = f.dir / "small";
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // Use most of the space, so the converted waveform no longer fits.
  {
    std::ofstream fill(mnt / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 13; ++i) fill << block;
  }
  waveform::WaveformCallbacks cb;
  std::vector<std::string> events;
  std::size_t handed = 0;
  cb.on_event = [&](std::string t) { events.push_back(std::move(t)); };
  cb.on_waveform_ready = [&](std::string, waveform::WaveformBytes, bool, waveform::SendDone) { ++handed; };
  auto m = waveform::WaveformManager::create(mnt.string(), std::move(cb));
  m->set_nfs_enabled(false);
  run(m->set_deck_title(1, prolink::TrackRef{7}, "Big"));
  run(m->handle_cdj_waveform(1, prolink::TrackRef{7}, 1,
                             std::vector<std::uint8_t>(3000, 31)));  // about 35 KB converted
  EXPECT_FALSE(m->has_cache("Big"));
  EXPECT_FALSE(std::filesystem::exists(m->cache_path("Big")));
  EXPECT_EQ(handed, 1u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.starts_with("Failed to cache CDJ waveform: "); }),
            1);
  // Only the filler is left: no temporary file either.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(mnt)) ++files;
  EXPECT_EQ(files, 1u);
  ::umount(mnt.c_str());
}

}  // namespace
