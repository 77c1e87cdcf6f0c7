#pragma once
// Sharing a box layout's length among its children, the way the windows' rows and columns do it.
//
// Each child starts at its preferred length held between its minimum and maximum (the minimum
// wins over a smaller maximum). A child with a percentage gets that share of the inner length
// (length less paddings and spacings) as a fixed size, or its minimum when that is larger.
// Length left over goes to the children that can still grow, in proportion to their stretch
// factors, or in equal amounts when none of them has a stretch factor above 0. Length that is
// missing is taken from the children above their minimum, in proportion to their excess.

#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace ui {

struct BoxItem {
  double minimum = 0;
  double preferred = 0;
  double maximum = std::numeric_limits<double>::infinity();
  std::optional<double> percent;  // 0.65 for 65 %
  double stretch = 0;
};

struct BoxSlot {
  double position = 0;
  double size = 0;
};

// Sizes and positions along the axis, one per item, in order.
std::vector<BoxSlot> box_distribute(std::span<const BoxItem> items, double length, double spacing = 0,
                                    double padding_start = 0, double padding_end = 0);

// The minimum and preferred length of a box made of these items (sums plus spacings and paddings).
struct BoxHint {
  double minimum = 0;
  double preferred = 0;
};
BoxHint box_hint(std::span<const BoxItem> items, double spacing = 0, double padding_start = 0,
                 double padding_end = 0);

}  // namespace ui
