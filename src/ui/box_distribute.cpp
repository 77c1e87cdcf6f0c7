/*
 * Turns item descriptions into positions and sizes along one axis. Both entry points pass each
 * item through prepare, which brings its numbers into range in a Work record. box_distribute then
 * compares the sum of the starting sizes with the inner length, calls grow or shrink when they
 * differ, and lays the slots out from the start padding; box_hint only adds up the prepared sizes.
 */
#include "ui/box_distribute.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// Lengths beyond any screen are held to this, so that no sum or product overflows into NaN.
constexpr double kLargest = 1e9;

double finite_or(double v, double fallback) {
  return std::isfinite(v) ? std::clamp(v, -kLargest, kLargest) : fallback;
}

struct Work {
  double minimum;
  double maximum;
  double stretch;
  bool fixed;
  double size;
};

Work prepare(const BoxItem& it, double inner) {
  Work w{};
  w.minimum = std::max(0.0, finite_or(it.minimum, 0));
  // NaN and anything beyond kLargest mean no limit, so grow never caps such a child.
  w.maximum =
      std::isnan(it.maximum) || it.maximum > kLargest ? std::numeric_limits<double>::infinity() : it.maximum;
  w.maximum = std::max(w.maximum, w.minimum);
  w.stretch = std::max(0.0, finite_or(it.stretch, 0));
  if (it.percent && std::isfinite(*it.percent)) {
    w.fixed = true;
    // A percentage is held to the minimum but not to the maximum: 0.25 of an inner length of 400
    // gives 100, or 120 when the minimum is 120.
    w.size = std::max(std::clamp(*it.percent, 0.0, 1.0) * inner, w.minimum);
  } else {
    w.fixed = false;
    w.size = std::clamp(std::max(0.0, finite_or(it.preferred, 0)), w.minimum, w.maximum);
  }
  return w;
}

// Water-filling: hand out `extra` to the children that can still grow, capping at maxima.
void grow(std::vector<Work>& ws, double extra) {
  // Each round either finishes or fills at least one child to its maximum, which takes it out of
  // the open set, so the loop ends. With extra 100, equal stretch and room for 20 and 200, the
  // first round adds 20 to the first child and the second gives the remaining 80 to the other.
  while (extra > 1e-9) {
    std::vector<std::size_t> open;
    double total_stretch = 0;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      if (!ws[i].fixed && ws[i].size < ws[i].maximum) {
        open.push_back(i);
        total_stretch += ws[i].stretch;
      }
    }
    if (open.empty()) return;
    if (total_stretch > 0) {
      // Children without stretch wait while a stretching one has room; they get equal shares once
      // those are full.
      std::erase_if(open, [&](std::size_t i) { return ws[i].stretch <= 0; });
    }
    auto share = [&](std::size_t i) {
      return total_stretch > 0 ? extra * ws[i].stretch / total_stretch : extra / double(open.size());
    };
    bool capped = false;
    for (std::size_t i : open) {
      if (ws[i].size + share(i) > ws[i].maximum) {
        capped = true;
      }
    }
    if (!capped) {
      for (std::size_t i : open) ws[i].size += share(i);
      return;
    }
    // Cap the children that would pass their maximum, then share what is left again.
    double used = 0;
    for (std::size_t i : open) {
      if (ws[i].size + share(i) > ws[i].maximum) {
        used += ws[i].maximum - ws[i].size;
        ws[i].size = ws[i].maximum;
      }
    }
    extra -= used;
  }
}

void shrink(std::vector<Work>& ws, double missing) {
  double excess = 0;
  for (const Work& w : ws) {
    if (!w.fixed) excess += w.size - w.minimum;
  }
  if (excess <= 0) return;
  // At most 1, so no child drops below its minimum. With excesses of 30 and 10 and 20 missing, the
  // ratio is 0.5 and they lose 15 and 5.
  double ratio = std::min(1.0, missing / excess);
  for (Work& w : ws) {
    if (!w.fixed) w.size -= (w.size - w.minimum) * ratio;
  }
}

}  // namespace

std::vector<BoxSlot> box_distribute(std::span<const BoxItem> items, double length, double spacing,
                                    double padding_start, double padding_end) {
  std::vector<BoxSlot> out(items.size());
  if (items.empty()) return out;
  length = finite_or(length, 0);
  spacing = std::max(0.0, finite_or(spacing, 0));
  padding_start = std::max(0.0, finite_or(padding_start, 0));
  padding_end = std::max(0.0, finite_or(padding_end, 0));
  double inner = std::max(0.0, length - padding_start - padding_end - spacing * double(items.size() - 1));

  std::vector<Work> ws;
  ws.reserve(items.size());
  for (const BoxItem& it : items) ws.push_back(prepare(it, inner));
  double sum = 0;
  for (const Work& w : ws) sum += w.size;
  if (sum < inner) {
    grow(ws, inner - sum);
  } else if (sum > inner) {
    shrink(ws, sum - inner);
  }
  double pos = padding_start;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    out[i] = {pos, ws[i].size};
    pos += ws[i].size + spacing;
  }
  return out;
}

BoxHint box_hint(std::span<const BoxItem> items, double spacing, double padding_start, double padding_end) {
  BoxHint h{};
  h.minimum = h.preferred = finite_or(padding_start, 0) + finite_or(padding_end, 0);
  if (!items.empty()) h.minimum = h.preferred += finite_or(spacing, 0) * double(items.size() - 1);
  for (const BoxItem& it : items) {
    Work w = prepare(it, 0);
    h.minimum += w.minimum;
    // There is no length to take a percentage of here, so such a child counts with its minimum.
    h.preferred += w.fixed ? w.minimum : w.size;
  }
  return h;
}

}  // namespace ui
