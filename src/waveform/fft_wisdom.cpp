// Made by tools/fft-wisdom (see its main.cpp for how); do not edit by hand.
#include "waveform/fft_plans.h"

namespace waveform {

const char kFftWisdom[] = R"((fftw-3.3.10 fftw_wisdom #x458a31c8 #x92381c4c #x4f974889 #xcd46f97e
  (fftw_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #x5ccd11b9 #x43ed8830 #x7233cc84 #xe3e53a93)
  (fftw_codelet_hc2cfdftv_2_avx 0 #x11048 #x11048 #x0 #x2b2224fd #xc6d31fc1 #xf08ddb32 #xd3726977)
  (fftw_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x6e5132eb #x80cf1f87 #x62d8f14f #x169bb56f)
  (fftw_codelet_hc2cfdftv_2_avx 0 #x11048 #x11048 #x0 #x6557ef17 #xd651d979 #x77b6adad #xde96b975)
  (fftw_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x2225de39 #xdb20e513 #xa60d6231 #x3b8901eb)
  (fftw_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x21bf8747 #x375e1866 #x1b9ee1b5 #xa0a9b5c3)
  (fftw_codelet_r2cf_2 2 #x11048 #x11048 #x0 #x6f5d40e3 #x02501563 #x153b8f39 #xffdc1a66)
))";

}  // namespace waveform
