// Deterministic mutation driver for the fuzz entry points, so that every target
// runs under the normal test build (and under the sanitizers with SANITIZE=1).
//
//   <target> [--runs=N] [--seed=S] [file ...]
//   <target> --write-seeds=DIR
//
// Inputs: the files given, the target's own seeds (fuzz_seeds(), optional),
// then N mutations of those and of random buffers. --write-seeds stores the
// target's seeds as files, the starting corpus of the libFuzzer build.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// A target may define this to give well-formed starting inputs.
std::vector<std::vector<std::uint8_t>> fuzz_seeds() __attribute__((weak));

namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!in.empty()) {
          static const std::uint8_t vals[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x10, 0x20};
          in[rng() % in.size()] = vals[rng() % sizeof vals];
        }
        break;
      case 2:  // truncate
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      case 3: {  // insert random bytes
        const std::size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
        const std::size_t n = 1 + rng() % 16;
        std::vector<std::uint8_t> extra(n);
        for (auto& b : extra) b = static_cast<std::uint8_t>(rng());
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), extra.begin(), extra.end());
        break;
      }
      case 4:  // erase a range
        if (in.size() > 1) {
          const std::size_t pos = rng() % in.size();
          const std::size_t n = 1 + rng() % (in.size() - pos);
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + n));
        }
        break;
      case 5:  // overwrite four bytes with an extreme 32-bit value
        if (in.size() >= 4) {
          const std::size_t pos = rng() % (in.size() - 3);
          const std::uint8_t v = (rng() & 1) ? 0xff : 0x00;
          std::memset(in.data() + pos, v, 4);
        }
        break;
      default:  // grow by repeating a tail
        if (!in.empty() && in.size() < 1 << 16) {
          const std::size_t pos = rng() % in.size();
          in.insert(in.end(), in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
        }
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  unsigned long seed = 1;
  std::vector<std::vector<std::uint8_t>> pool;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoul(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--write-seeds=", 14) == 0) {
      if (!fuzz_seeds) return 0;
      int n = 0;
      for (const auto& s : fuzz_seeds()) {
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%02d", n++);
        std::ofstream f(std::string(argv[i] + 14) + name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        if (!f) return 1;
      }
      return 0;
    } else {
      std::ifstream f(argv[i], std::ios::binary);
      pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (fuzz_seeds) {
    for (auto& s : fuzz_seeds()) pool.push_back(std::move(s));
  }
  pool.emplace_back();
  for (auto& p : pool) LLVMFuzzerTestOneInput(p.data(), p.size());

  std::mt19937_64 rng(seed);
  for (long r = 0; r < runs; ++r) {
    std::vector<std::uint8_t> in;
    if (rng() % 8 == 0) {
      in.resize(rng() % 1500);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    } else {
      in = mutate(pool[rng() % pool.size()], rng);
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%ld runs, %zu seeds: no crash\n", runs, pool.size());
  return 0;
}
