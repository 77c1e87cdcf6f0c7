/*
 * Converts 8-bit sRGB to OKLCH and back by way of linear light, and builds the selection accent
 * from the two conversions. derive_accent joins the default accent's lightness with the platform
 * accent's chroma and hue, then converts the mix back, where from_linear clips channels that fall
 * outside sRGB.
 */
#include "ui/color.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ui {
namespace {

double to_linear(std::uint8_t v8) {
  double v = v8 / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

std::uint8_t from_linear(double v) {
  // Tested first because clamp lets NaN through, and rounding NaN to an integer has no defined
  // result.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 1.0);
  double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  s = std::clamp(s * 255.0, 0.0, 255.0);
  return static_cast<std::uint8_t>(std::lround(s));
}

}  // namespace

Oklch oklch_from_rgb(Rgba8 rgb) {
  double r = to_linear(rgb.r), g = to_linear(rgb.g), b = to_linear(rgb.b);
  double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  double L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
  double A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
  double B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
  double h = std::atan2(B, A) * 180.0 / std::numbers::pi;
  // atan2 gives -180 to 180 degrees, so a hue of -90 becomes 270.
  if (h < 0) h += 360.0;
  return {L, std::hypot(A, B), h};
}

Rgba8 rgb_from_oklch(Oklch lch, std::uint8_t alpha) {
  double hr = lch.h * std::numbers::pi / 180.0;
  double A = lch.c * std::cos(hr), B = lch.c * std::sin(hr);
  double l = lch.l + 0.3963377774 * A + 0.2158037573 * B;
  double m = lch.l - 0.1055613458 * A - 0.0638541728 * B;
  double s = lch.l - 0.0894841775 * A - 1.2914855480 * B;
  // Cubing undoes the cube roots taken in oklch_from_rgb and keeps the sign of negative values.
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return {from_linear(r), from_linear(g), from_linear(b), alpha};
}

Rgba8 derive_accent(Rgba8 platform_accent) {
  if (platform_accent.a == 0) return kDefaultAccent;
  Oklch base = oklch_from_rgb(kDefaultAccent);
  Oklch acc = oklch_from_rgb(platform_accent);
  Oklch out{std::clamp(base.l, 0.0, 1.0), std::max(0.0, acc.c), acc.h};
  if (!std::isfinite(out.c)) out.c = 0;
  if (!std::isfinite(out.h)) out.h = 0;
  return rgb_from_oklch(out, 255);
}

double hsl_lightness(Rgba8 rgb) {
  int hi = std::max({rgb.r, rgb.g, rgb.b});
  int lo = std::min({rgb.r, rgb.g, rgb.b});
  // The mean of the largest and smallest channel: #0078D4 has 212 and 0, which gives 212 / 510,
  // about 0.416.
  return (hi + lo) / (2.0 * 255.0);
}

}  // namespace ui
