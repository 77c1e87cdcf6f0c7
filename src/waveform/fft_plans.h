#pragma once
// How the process's two transform plans are made, apart from their use in
// fft_plan.h: for fft_plan.cpp, its tests and the tool that makes the
// shipped wisdom (tools/fft-wisdom).

#include <fftw3.h>

namespace waveform {

// FFTW wisdom for the two transforms, made once by tools/fft-wisdom on this
// project's FFTW build; fft_wisdom.cpp holds it.
extern const char kFftWisdom[];

// The planner flags kFftWisdom was made with. Planned with these and
// FFTW_WISDOM_ONLY, FFTW rebuilds exactly the plan the wisdom records or
// returns no plan.
inline constexpr unsigned kFftWisdomFlags = FFTW_PATIENT;

// The single-column and the group plan, planned together: either both come
// from the wisdom or both are FFTW_ESTIMATE's.
struct FftPlans {
  fftw_plan single = nullptr;
  fftw_plan group = nullptr;
  bool from_wisdom = false;
};

// Imports `wisdom` and plans both transforms from it alone; where it cannot
// (another FFTW build, a processor without the wisdom's codelets, a plan
// missing), or where the two plans would not give each column the same bits,
// plans both with FFTW_ESTIMATE instead. Either way the process is left with
// no wisdom, so that FFTW plans made later are what they would have been.
// Takes fftw_planner_mutex(); throws std::bad_alloc when FFTW gives no plan.
FftPlans make_fft_plans(const char* wisdom);

void destroy_fft_plans(FftPlans& plans);

// The two plans on planning buffers of the process's own, with `flags`;
// nullptr where FFTW makes none. The caller holds fftw_planner_mutex().
// Flags that measure overwrite the planning buffers, which nothing else reads.
fftw_plan plan_single_fft(unsigned flags);
fftw_plan plan_group_fft(unsigned flags);

// Whether single and group give each column of a fixed, noise-like input the
// same bits.
bool same_bits(const FftPlans& plans);

}  // namespace waveform
