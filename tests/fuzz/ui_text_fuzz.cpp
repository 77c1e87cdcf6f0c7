// Arbitrary field text into the number parsing and the address check of the windows' text
// fields, and arbitrary figures into the box layout arithmetic. Broken invariants trap.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ui/box_distribute.h"
#include "ui/ipv4_text.h"
#include "ui/text_to_f32.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

double take(const std::uint8_t*& p, std::size_t& n) {
  double v = 0;
  if (n >= sizeof v) {
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    n -= sizeof v;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = ui::text_to_f32(text);
  std::int32_t i = ui::text_to_i32(text);
  if (!f || std::isnan(*f)) check(i == 0);
  if (f && std::isfinite(*f) && std::fabs(*f) < 1e9f) check(i == static_cast<std::int32_t>(*f));
  std::int32_t link_id = ui::link_id_from_field(text);
  check(link_id >= 1 && link_id <= 8);
  // An address is at most "255.255.255.255": four parts, three dots, digits otherwise.
  if (ui::is_ipv4_address(text)) {
    check(text.size() >= 7 && text.size() <= 15);
    check(std::count(text.begin(), text.end(), '.') == 3);
  }

  std::vector<ui::BoxItem> items;
  const std::uint8_t* p = data;
  std::size_t n = size;
  double length = take(p, n);
  while (n >= 41 && items.size() < 16) {
    ui::BoxItem it;
    it.minimum = take(p, n);
    it.preferred = take(p, n);
    it.maximum = take(p, n);
    double pct = take(p, n);
    if (*p & 1) it.percent = pct;
    it.stretch = take(p, n);
    items.push_back(it);
  }
  auto placed = ui::box_distribute(items, length, 8, 8, 8);
  check(placed.size() == items.size());
  for (const auto& s : placed) check(!std::isnan(s.size) && s.size >= 0);
  return 0;
}

namespace {

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

void put(std::vector<std::uint8_t>& out, double v) {
  std::uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // A row of 400 units shared by three items: minimum, preferred, maximum,
  // percent and stretch each, the percent taken where the stretch's first
  // byte is odd (the middle item's).
  std::vector<std::uint8_t> row;
  put(row, 400);
  for (const double item : {0.0, 1.0, 2.0}) {
    for (const double v : {10.0 + item, 80.0, 1e9, 25.0}) put(row, v);
    put(row, item == 1.0 ? std::nextafter(2.0, 3.0) : 1.0 + item);
  }
  row.push_back(0);
  return {text("120.5"),
          text("-3"),
          text("  7 "),
          text("1e3"),
          text("nan"),
          text("192.168.1.20"),
          text("255.255.255.255"),
          text("10.0.0.256"),
          row};
}
