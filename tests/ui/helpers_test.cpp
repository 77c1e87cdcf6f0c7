/*
 * Checks the ui helpers by calling them directly with small inputs and no window. Short builders
 * make BoxItem rows whose expected sizes come from a parameter table, while text parsing, link ids
 * and IPv4 checks run through tables inside their tests. The colour test mixes round trips with
 * reference values. The list model tests connect readers to a model and count the signals that
 * reach them. Each test builds its own objects, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <cmath>
#include <limits>

#include "ui/box_distribute.h"
#include "ui/color.h"
#include "ui/ipv4_text.h"
#include "ui/list_model.h"
#include "ui/text_to_f32.h"

namespace {

using ui::BoxItem;

// Default maximum of a BoxItem: no upper limit on its growth.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The percentage is a fraction, so 0.65 means 65 %. An empty one leaves the item to be sized from
// its minimum, preferred size and stretch.
BoxItem item(double min, double pref, double max = kInf, std::optional<double> percent = {},
             double stretch = 0) {
  BoxItem it;
  it.minimum = min;
  it.preferred = pref;
  it.maximum = max;
  it.percent = percent;
  it.stretch = stretch;
  return it;
}
// Preferred size 0 and no maximum, so the expected size comes from the fraction alone unless the
// minimum is larger: 0.65 of 484 is 314.6.
BoxItem pct(double p, double min = 0) { return item(min, 0, kInf, p); }
// A negative preferred size stands for "same as the minimum": stretchy(200) prefers 200, while
// stretchy(50, 100) may shrink from 100 down to 50.
BoxItem stretchy(double min, double pref = -1, double stretch = 1) {
  return item(min, pref < 0 ? min : pref, kInf, {}, stretch);
}
// Minimum, preferred and maximum are all equal, which leaves no room to grow or shrink.
BoxItem fixed(double v) { return item(v, v, v); }

// One row or column to share out. For cards_500, 484 less two gaps of 8 is 468; the minimums take
// 400, and the remaining 68 split three ways gives 22.667 each, hence 222.667, 22.667, 222.667.
struct BoxCase {
  // Becomes the suffix of the gtest case name, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<BoxItem> items;
  double length;
  double spacing;
  double padding;
  // One entry per item. In equal_with_cap, 60 goes to the percentage and 190 to the preferred
  // sizes, leaving 150; the item capped at 60 takes only 20 of it, and the other two get 65 each:
  // 165 and 115.
  std::vector<double> sizes;
  // May be shorter than sizes or empty; items without an entry have only their size checked.
  std::vector<double> positions;
};

class BoxDistribute : public testing::TestWithParam<BoxCase> {};

TEST_P(BoxDistribute, SharesTheLength) {
  const BoxCase& c = GetParam();
  auto out = ui::box_distribute(c.items, c.length, c.spacing, c.padding, c.padding);
  // Must stop the test on a mismatch, because the loop indexes c.sizes by the output's length.
  ASSERT_EQ(out.size(), c.sizes.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The table's figures are rounded to at most three decimals, so an exact comparison would
    // fail.
    EXPECT_NEAR(out[i].size, c.sizes[i], 0.01) << "item " << i;
    if (i < c.positions.size()) {
      EXPECT_NEAR(out[i].position, c.positions[i], 0.01) << "item " << i;
    }
  }
}

// Window widths 500 and 1000 give rows of 484 and 984 (padding 8 on both sides).
INSTANTIATE_TEST_SUITE_P(
    Figures, BoxDistribute,
    testing::Values(
        // Selector row: 65 % drop-down, gap, 10 % Link ID box, gap, 17 % Config button.
        BoxCase{"selector_500",
                {pct(0.65), stretchy(0, 0), pct(0.10), stretchy(0, 0), pct(0.17)},
                484,
                0,
                0,
                {314.6, 19.36, 48.4, 19.36, 82.28},
                {0, 314.6, 333.96, 382.36, 401.72}},
        BoxCase{"selector_1000",
                {pct(0.65), stretchy(0, 0), pct(0.10), stretchy(0, 0), pct(0.17)},
                984,
                0,
                0,
                {639.6, 39.36, 98.4, 39.36, 167.28},
                {}},
        // Card rows: two cards of at least 200 and a gap, all stretch 1, spacing 8.
        BoxCase{"cards_500",
                {stretchy(200), stretchy(0), stretchy(200)},
                484,
                8,
                0,
                {222.667, 22.667, 222.667},
                {0, 230.667, 261.333}},
        BoxCase{"cards_1000",
                {stretchy(200), stretchy(0), stretchy(200)},
                984,
                8,
                0,
                {389.333, 189.333, 389.333},
                {}},
        // Whole window, vertically: four natural rows, four stretching rows, padding 8.
        BoxCase{"column_800",
                {fixed(20), fixed(30), fixed(50), fixed(70), stretchy(60), stretchy(150), stretchy(150),
                 stretchy(150)},
                800,
                8,
                8,
                {20, 30, 50, 70, 72, 162, 162, 162},
                {8, 36, 74, 132, 210, 290}},
        // Stretch 0 everywhere: the rest is shared in equal amounts, up to each maximum.
        BoxCase{"equal_with_cap",
                {item(0, 100), pct(0.15), item(0, 40, 60), item(0, 50)},
                400,
                0,
                0,
                {165, 60, 60, 115},
                {}},
        // A percentage below the child's minimum gives the minimum.
        BoxCase{"minimum_wins_over_percent", {pct(0.1, 50), stretchy(0)}, 100, 0, 0, {50, 50}, {}},
        // The minimum wins over a smaller maximum.
        BoxCase{"minimum_wins_over_maximum", {item(30, 10, 20)}, 100, 0, 0, {30}, {}},
        // Too little room: children shrink toward their minimums, never below.
        BoxCase{"shrink", {stretchy(0, 100), stretchy(50, 100)}, 120, 0, 0, {46.667, 73.333}, {}},
        BoxCase{"overflow_stays_at_minimum", {stretchy(100), stretchy(100)}, 50, 0, 0, {100, 100}, {}},
        // Stretch factors weigh the shares.
        BoxCase{"weighted", {stretchy(0, 0, 1), stretchy(0, 0, 3)}, 100, 0, 0, {25, 75}, {}},
        // Nonsense inputs are held to sane values instead of poisoning the row.
        BoxCase{"nan_inputs",
                {item(std::nan(""), std::nan(""), std::nan("")), stretchy(0)},
                std::nan(""),
                0,
                0,
                {0, 0},
                {}}),
    [](const testing::TestParamInfo<BoxCase>& i) { return std::string(i.param.name); });

TEST(BoxHint, SumsMinimumsAndPreferred) {
  std::vector<BoxItem> row{stretchy(200), stretchy(0), stretchy(200)};
  auto h = ui::box_hint(row, 8);
  // 200 + 0 + 200 plus two gaps of 8. The preferred sum is the same because these items prefer
  // their minimums.
  EXPECT_DOUBLE_EQ(h.minimum, 416);
  EXPECT_DOUBLE_EQ(h.preferred, 416);
}

struct TextCase {
  const char* text;
  std::optional<float> f32;  // nullopt: no number
  // Follows the float, not the typed digits: fractions drop toward zero, no number or NaN gives 0,
  // and values out of range stop at the int32 limits. Just below 2^31 floats lie 128 apart, so
  // 2147483583 becomes 2147483520, while 2147483584 is a tie that rounds up to 2^31 and is held at
  // 2147483647.
  std::int32_t i32;
};

TEST(TextToF32, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TextCase cases[] = {
      {"3650", 3650.0f, 3650},
      {"3650.9", 3650.9f, 3650},
      {"-1", -1.0f, -1},
      {"", std::nullopt, 0},
      {"abc", std::nullopt, 0},
      {"9999999999", 1e10f, 2147483647},
      {"-9999999999", -1e10f, -2147483647 - 1},
      {"16777217", 16777216.0f, 16777216},
      {"nan", nan, 0},
      {"inf", std::numeric_limits<float>::infinity(), 2147483647},
      {"2147483520", 2147483520.0f, 2147483520},
      {"2147483583", 2147483520.0f, 2147483520},
      {"2147483584", 2147483648.0f, 2147483647},
      {" 3650", std::nullopt, 0},
      {"3650 ", std::nullopt, 0},
      {"+7", 7.0f, 7},
      {"+-7", std::nullopt, 0},
      {"0x10", std::nullopt, 0},
      {"1e50", std::numeric_limits<float>::infinity(), 2147483647},
      {"-1e50", -std::numeric_limits<float>::infinity(), -2147483647 - 1},
      {"1e-50", 0.0f, 0},
      {"-0.9", -0.9f, 0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ui::text_to_f32(c.text);
    // Once this holds, a value in v guarantees one in c.f32, so the dereferences below are valid.
    // A failure ends the whole table, not just this row.
    ASSERT_EQ(v.has_value(), c.f32.has_value());
    if (v) {
      // NaN never equals itself, so it needs its own check.
      if (std::isnan(*c.f32)) {
        EXPECT_TRUE(std::isnan(*v));
      } else {
        EXPECT_EQ(*v, *c.f32);
      }
    }
    EXPECT_EQ(ui::text_to_i32(c.text), c.i32);
  }
}

TEST(Color, OklchRoundTripsAndDerivesTheAccent) {
  using ui::Rgba8;
  for (Rgba8 c : {Rgba8{0, 0x78, 0xD4, 255}, Rgba8{255, 0, 0, 255}, Rgba8{12, 200, 90, 255},
                  Rgba8{0, 0, 0, 255}, Rgba8{255, 255, 255, 255}}) {
    // Exact equality: the conversion there and back must lose less than half a step of an 8-bit
    // channel.
    EXPECT_EQ(ui::rgb_from_oklch(ui::oklch_from_rgb(c)), c);
  }
  // Reference values of the OKLab definition: sRGB red is oklch(0.6280 0.2577 29.23).
  auto red = ui::oklch_from_rgb({255, 0, 0, 255});
  EXPECT_NEAR(red.l, 0.6280, 0.001);
  EXPECT_NEAR(red.c, 0.2577, 0.001);
  EXPECT_NEAR(red.h, 29.23, 0.05);
  EXPECT_NEAR(ui::oklch_from_rgb({255, 255, 255, 255}).l, 1.0, 0.001);
  auto base = ui::oklch_from_rgb(ui::kDefaultAccent);

  // Alpha 0 counts as no accent, whatever the other channels hold.
  EXPECT_EQ(ui::derive_accent({1, 2, 3, 0}), ui::kDefaultAccent);
  EXPECT_EQ(ui::derive_accent(ui::kDefaultAccent), ui::kDefaultAccent);
  // Very light and very dark accents keep their hue (and chroma) at #0078D4's lightness.
  for (Rgba8 a : {Rgba8{255, 230, 230, 255}, Rgba8{40, 0, 0, 255}, Rgba8{200, 255, 200, 128}}) {
    auto in = ui::oklch_from_rgb(a);
    Rgba8 out = ui::derive_accent(a);
    // The last input has alpha 128, yet the derived accent must be opaque.
    EXPECT_EQ(out.a, 255);
    auto got = ui::oklch_from_rgb(out);
    EXPECT_NEAR(got.l, base.l, 0.01);
    // Degrees, compared by plain difference. A new input with a hue close to the wrap at 0 could
    // fail although the colours agree.
    EXPECT_NEAR(got.h, in.h, 3.0);
  }
  // A grey accent has no chroma: the result is the grey of that lightness.
  Rgba8 grey = ui::derive_accent({128, 128, 128, 255});
  EXPECT_EQ(grey.r, grey.g);
  EXPECT_EQ(grey.g, grey.b);
  EXPECT_EQ(ui::accent_text_for(true), (Rgba8{0, 0, 0, 255}));
  EXPECT_EQ(ui::accent_text_for(false), (Rgba8{255, 255, 255, 255}));
  // For a grey, HSL lightness is the channel over 255: 30 gives about 0.12 and 239 about 0.94, one
  // on each side of 0.5.
  EXPECT_LT(ui::hsl_lightness({0x1E, 0x1E, 0x1E, 255}), 0.5);
  EXPECT_GE(ui::hsl_lightness({0xEF, 0xEF, 0xEF, 255}), 0.5);
}

TEST(InPlaceListModel, AnnouncesOneRowAndReadsWithFallback) {
  ui::InPlaceListModel model(QVariantList{"a", "b", "c"});
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  model.set_row(1, "B");
  ASSERT_EQ(changed.count(), 1);
  // dataChanged carries the first and last changed index; both at row 1 means that only this row
  // was announced.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
  model.set_row(1, "B");   // same value: nothing
  model.set_row(3, "x");   // past the end: ignored
  model.set_row(-1, "x");  // before the start: ignored
  EXPECT_EQ(changed.count(), 1);

  ui::RowReader r0, r1, past;
  for (auto* r : {&r0, &r1, &past}) {
    r->set_fallback("none");
    // The readers take the model as a QObject pointer inside a QVariant, and all three share the
    // one instance.
    r->set_model(QVariant::fromValue<QObject*>(&model));
  }
  r0.set_row(0);
  r1.set_row(1);
  past.set_row(7);
  // The spies are attached after the rows are set, so the counts below cover only the later
  // change.
  QSignalSpy r0_changed(&r0, &ui::RowReader::valueChanged);
  QSignalSpy r1_changed(&r1, &ui::RowReader::valueChanged);
  model.set_row(1, "bee");
  EXPECT_EQ(r0_changed.count(), 0);
  EXPECT_EQ(r1_changed.count(), 1);
  EXPECT_EQ(r1.value().toString(), "bee");
  EXPECT_EQ(past.value().toString(), "none");
  EXPECT_FALSE(past.valid());

  model.set_rows({"only"});
  // Replacing the rows must reach readers already connected: row 0 now reads the new text, while
  // row 1 lies past the end and falls back.
  EXPECT_EQ(r0.value().toString(), "only");
  EXPECT_EQ(r1.value().toString(), "none");
  EXPECT_EQ(r1.count(), 1);

  // A plain list works the same way; a missing model gives the fallback.
  ui::RowReader list;
  // The fallback is the opposite of the list's values, so a true result can only come from the
  // list.
  list.set_fallback(false);
  list.set_row(1);
  list.set_model(QVariantList{true, true});
  EXPECT_TRUE(list.value().toBool());
  list.set_model(QVariant());
  EXPECT_FALSE(list.valid());
  // Compared as a QVariant because an invalid one would also turn into false through toBool.
  EXPECT_EQ(list.value(), QVariant(false));
}

TEST(InPlaceListModel, ReaderSurvivesTheModelGoing) {
  ui::RowReader r;
  r.set_fallback("gone");
  {
    // Declared in an inner scope so that the model is destroyed before the reader, which must then
    // give its fallback instead of using the dead pointer.
    ui::InPlaceListModel model(QVariantList{"x"});
    r.set_model(QVariant::fromValue<QObject*>(&model));
    EXPECT_EQ(r.value().toString(), "x");
  }
  EXPECT_EQ(r.value().toString(), "gone");
}

}  // namespace

namespace {

TEST(LinkIdFromField, Table) {
  // Results stay within 1 to 8 and fractions are dropped, so 2.5 gives 2. Text that is no number,
  // including one with a leading space, gives 1, but "nan" gives 8, unlike text_to_i32, where it
  // gives 0.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"", 1},  {"0", 1}, {"07", 7},  {"12", 8},  {"2.5", 2},  {"-3", 1},          {"hello", 1},
      {"8", 8}, {"1", 1}, {"nan", 8}, {"inf", 8}, {"-inf", 1}, {"99999999999", 8}, {" 3", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ui::link_id_from_field(text), want) << text;
}

}  // namespace

namespace {

// What the QTN IP field takes: a dotted IPv4 address, as the bridge's sender parses it.
TEST(Ipv4Text, Table) {
  // Accepted are exactly four decimal parts from 0 to 255, without leading zeros, signs, spaces or
  // anything after the last part.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
      {"10.1.1.1", true},    {"", false},           {"not-an-ip", false},
      {"10.1.1", false},     {"10.1.1.1.", false},  {"10.1.1.14000", false},
      {"256.0.0.1", false},  {"1.2.3.-4", false},   {"1..2.3", false},
      {"01.2.3.4", false},   {"1.2.3.4 ", false},   {" 1.2.3.4", false},
      {"1.2.3.4/24", false}, {"0x7f.0.0.1", false}, {"1.2.3.4a", false},
      {"1,2,3,4", false},    {"1.2.3.0004", false},
  };
  // The quotes make a leading or trailing space visible in a failure message.
  for (const auto& [text, want] : cases) EXPECT_EQ(ui::is_ipv4_address(text), want) << '"' << text << '"';
}

}  // namespace
