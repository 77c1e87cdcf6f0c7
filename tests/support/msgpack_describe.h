#pragma once
// Runs tests/qtn/msgpack_describe.py, the independent MessagePack reader
// (python3-msgpack under Debian's /usr/bin/python3), over QTN datagrams and
// returns its output lines, one per datagram (and per completed chunk set).

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

inline std::filesystem::path msgpack_describe_script() {
  if (const char* src = std::getenv("VELMARIDON_SOURCE_DIR"))
    return std::filesystem::path(src) / "tests/qtn/msgpack_describe.py";
  // With a ccache base directory the compiler sees paths relative to the build directory.
  std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  if (const char* build = std::getenv("VELMARIDON_BUILD_DIR"); build && here.is_relative()) here = build / here;
  return here.parent_path() / "qtn/msgpack_describe.py";
}

inline std::vector<std::string> msgpack_describe(const std::vector<std::vector<std::uint8_t>>& dgrams) {
  char path[] = "/tmp/qtn-dgrams-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& d : dgrams) {
      const std::uint32_t n = static_cast<std::uint32_t>(d.size());
      const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      out.write(len, 4);
      out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
  }
  const std::string cmd = "/usr/bin/python3 " + msgpack_describe_script().string() + " " + path;
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p) {
    std::string cur;
    int c;
    while ((c = std::fgetc(p)) != EOF) {
      if (c == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    EXPECT_EQ(::pclose(p), 0);
  }
  std::filesystem::remove(path);
  return lines;
}

}  // namespace test_support
