#include "waveform/fft_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "waveform/fft_plans.h"

namespace waveform {
namespace {

// Wisdom from one of FFTW's timed choices on this FFTW build (made as
// tools/fft-wisdom makes its rounds) whose group plan splits the transform
// otherwise than its single-column plan: the bins differ in their last bits.
constexpr char kSplitWisdom[] = R"((fftw-3.3.10 fftw_wisdom #x458a31c8 #x92381c4c #x4f974889 #xcd46f97e
  (fftw_codelet_hc2cfdftv_16_avx 0 #x11048 #x11048 #x0 #x6557ef17 #xd651d979 #x77b6adad #xde96b975)
  (fftw_codelet_r2cfII_16 2 #x11048 #x11048 #x0 #x3b254bf2 #x69af0f62 #x0f30d3ff #x27534225)
  (fftw_codelet_hc2cfdftv_2_avx 0 #x11048 #x11048 #x0 #x2b2224fd #xc6d31fc1 #xf08ddb32 #xd3726977)
  (fftw_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #x5ccd11b9 #x43ed8830 #x7233cc84 #xe3e53a93)
  (fftw_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x21bf8747 #x375e1866 #x1b9ee1b5 #xa0a9b5c3)
  (fftw_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xf782f92a #xdb27817a #x0d88d1e8 #x64d7a36b)
  (fftw_codelet_r2cf_16 2 #x11048 #x11048 #x0 #xc92c28de #x76f51eb7 #xd5c2363f #x49cf178e)
  (fftw_codelet_r2cf_2 2 #x11048 #x11048 #x0 #x6f5d40e3 #x02501563 #x153b8f39 #xffdc1a66)
  (fftw_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x6e5132eb #x80cf1f87 #x62d8f14f #x169bb56f)
  (fftw_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x72075258 #x982ada2c #x7b92010e #x469b2ff9)
))";

// Inputs of the kinds the analysis feeds: noise, tones, a window cut short
// by zeros, all zeros.
std::vector<std::vector<double>> test_inputs() {
  std::mt19937 rng(75);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<std::vector<double>> inputs;
  for (int k = 0; k < 24; ++k) {
    std::vector<double> in(kFftSize);
    for (int i = 0; i < kFftSize; ++i) {
      const double tone = 0.5 * std::sin(0.013 * (k + 1) * i) + 0.1 * std::sin(0.41 * i);
      in[i] = k % 3 == 0 ? noise(rng) : k % 3 == 1 ? tone : (i < 100 * k ? tone + noise(rng) : 0.0);
    }
    inputs.push_back(in);
  }
  inputs.emplace_back(kFftSize, 0.0);
  return inputs;
}

// How many of the inputs' bins, taken four at a time through the group
// plan, differ in any bit from the single-column plan's.
template <typename Single, typename Group>
int columns_differing(Single single, Group group) {
  const auto inputs = test_inputs();
  FftGroupBuffer g;
  FftBuffer s;
  int differing = 0;
  for (std::size_t at = 0; at < inputs.size(); at += kFftGroup) {
    for (int j = 0; j < kFftGroup; ++j)
      std::memcpy(g.input(j), inputs[(at + j) % inputs.size()].data(), sizeof(double) * kFftSize);
    group(g);
    for (int j = 0; j < kFftGroup; ++j) {
      std::memcpy(s.input(), g.input(j), sizeof(double) * kFftSize);
      single(s);
      differing += std::memcmp(s.bins(), g.bins(j), sizeof(fftw_complex) * kFftBins) != 0;
    }
  }
  return differing;
}

TEST(ForwardFft, GroupGivesEachColumnTheSingleTransformsBits) {
  EXPECT_EQ(
      columns_differing([](FftBuffer& b) { forward_fft(b); }, [](FftGroupBuffer& b) { forward_fft(b); }), 0);
}

std::string exported_wisdom() {
  const std::lock_guard lock(fftw_planner_mutex());
  char* text = fftw_export_wisdom_to_string();
  std::string wisdom = text;
  std::free(text);
  return wisdom;
}

std::string empty_wisdom() {
  {
    const std::lock_guard lock(fftw_planner_mutex());
    fftw_forget_wisdom();
  }
  return exported_wisdom();
}

struct WisdomCase {
  std::string name;
  std::string wisdom;
  bool from_wisdom;
};

std::vector<WisdomCase> wisdom_cases() {
  const std::string shipped = kFftWisdom;
  // The shipped wisdom's codelets are AVX ones; elsewhere FFTW gives no plan
  // from it.
  std::vector<WisdomCase> cases = {
      {"shipped", shipped, __builtin_cpu_supports("avx") != 0},
      {"empty", "", false},
      {"not wisdom", "(fftw-3.3.10 fftw_wisdom", false},
      {"another FFTW", "(fftw-3.3.9" + shipped.substr(shipped.find(' ')), false},
      {"split", kSplitWisdom, false},
  };
  // A codelet named for a problem it does not solve, as on a processor
  // without it: FFTW gives no plan, and times none.
  std::string misnamed = shipped;
  misnamed.replace(misnamed.find("n2fv_32_avx"), 11, "n2fv_64_avx");
  cases.push_back({"codelet that does not apply", misnamed, false});
  // Without any one of its entries, one of the two plans or both are missing.
  std::istringstream lines(shipped);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (std::size_t drop = 1; drop + 1 < all.size(); ++drop) {
    std::string wisdom;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (i != drop) wisdom += all[i] + "\n";
    cases.push_back({"without " + all[drop].substr(0, all[drop].find(' ', 3)), wisdom, false});
  }
  return cases;
}

// Whatever the wisdom, both plans are made, from it or both by FFTW_ESTIMATE,
// each column gets the same bits from both, and the process keeps no wisdom.
TEST(MakeFftPlans, BothFromTheWisdomOrBothEstimated) {
  const std::string none = empty_wisdom();
  for (const auto& c : wisdom_cases()) {
    FftPlans plans = make_fft_plans(c.wisdom.c_str());
    ASSERT_NE(plans.single, nullptr) << c.name;
    ASSERT_NE(plans.group, nullptr) << c.name;
    EXPECT_EQ(plans.from_wisdom, c.from_wisdom) << c.name;
    EXPECT_EQ(columns_differing(
                  [&](FftBuffer& b) { fftw_execute_dft_r2c(plans.single, b.input(), b.bins()); },
                  [&](FftGroupBuffer& b) { fftw_execute_dft_r2c(plans.group, b.input(0), b.bins(0)); }),
              0)
        << c.name;
    EXPECT_EQ(exported_wisdom(), none) << c.name;
    destroy_fft_plans(plans);
  }
}

}  // namespace
}  // namespace waveform
