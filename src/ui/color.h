#pragma once
// Colour arithmetic of the style palette: sRGB to OKLCH and back, and the derived selection
// accent. Plain C++, so the rules can be tested without a display.

#include <cstdint>

namespace ui {

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

struct Oklch {
  double l = 0;  // 0..1 for colours in gamut
  double c = 0;  // >= 0
  double h = 0;  // degrees, 0..360
};

Oklch oklch_from_rgb(Rgba8 rgb);
// Out-of-gamut results are clipped per channel; NaN channels give 0.
Rgba8 rgb_from_oklch(Oklch lch, std::uint8_t alpha = 255);

inline constexpr Rgba8 kDefaultAccent{0x00, 0x78, 0xD4, 0xFF};

// The selection colour for a platform accent: #0078D4 when the accent is fully transparent,
// else the accent's chroma and hue at #0078D4's lightness, opaque.
Rgba8 derive_accent(Rgba8 platform_accent);

// The selected-text colour: black on a dark scheme, white on a light one.
inline constexpr Rgba8 accent_text_for(bool dark_scheme) {
  return dark_scheme ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
}

// HSL lightness (0..1) of a colour, as the scheme test reads the Window colour.
double hsl_lightness(Rgba8 rgb);

}  // namespace ui
