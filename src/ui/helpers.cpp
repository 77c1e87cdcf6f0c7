/*
 * Adapts QML values to the plain C++ helpers and back. Lists of maps become BoxItem vectors
 * through to_items and number_or, go to the layout functions of the same name, and return as maps;
 * the text helpers trim or convert the string before it is parsed.
 */
#include "ui/helpers.h"

#include <QJSValue>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "ui/box_distribute.h"
#include "ui/ipv4_text.h"
#include "ui/text_to_f32.h"

namespace ui {
namespace {

double number_or(const QVariantMap& m, const char* key, double fallback) {
  auto it = m.find(QLatin1String(key));
  // An invalid or null value is treated like a missing key, and so is text that does not parse as
  // a number.
  if (it == m.end() || !it->isValid() || it->isNull()) return fallback;
  bool ok = false;
  double v = it->toDouble(&ok);
  return ok ? v : fallback;
}

std::vector<BoxItem> to_items(const QVariantList& list) {
  std::vector<BoxItem> items;
  items.reserve(list.size());
  for (const QVariant& v : list) {
    // An element may still be wrapped as a QJSValue, so it is unwrapped before its keys are read.
    QVariantMap m =
        v.metaType() == QMetaType::fromType<QJSValue>() ? v.value<QJSValue>().toVariant().toMap() : v.toMap();
    BoxItem it;
    it.minimum = number_or(m, "minimum", 0);
    it.preferred = number_or(m, "preferred", it.minimum);
    it.maximum = number_or(m, "maximum", std::numeric_limits<double>::infinity());
    it.stretch = number_or(m, "stretch", 0);
    // Set only when the key is present, because any finite percent, even 0, makes the child a
    // fixed size.
    if (m.contains(QStringLiteral("percent"))) it.percent = number_or(m, "percent", 0);
    items.push_back(it);
  }
  return items;
}

}  // namespace

QVariantList UiHelpers::box_distribute(double length, double spacing, const QVariantList& items,
                                       double padding_start, double padding_end) const {
  auto placed = ui::box_distribute(to_items(items), length, spacing, padding_start, padding_end);
  QVariantList out;
  out.reserve(placed.size());
  for (const BoxSlot& s : placed) out.push_back(QVariantMap{{"position", s.position}, {"size", s.size}});
  return out;
}

QVariantMap UiHelpers::box_hint(const QVariantList& items, double spacing, double padding_start,
                                double padding_end) const {
  BoxHint h = ui::box_hint(to_items(items), spacing, padding_start, padding_end);
  return {{"minimum", h.minimum}, {"preferred", h.preferred}};
}

int UiHelpers::text_to_i32(const QString& text) const { return ui::text_to_i32(text.toStdString()); }

bool UiHelpers::is_ipv4_address(const QString& text) const {
  return ui::is_ipv4_address(text.trimmed().toStdString());
}

int UiHelpers::port_from_text(const QString& text) const {
  const QString body = text.trimmed();
  if (body.isEmpty()) return 0;
  std::int64_t value = 0;
  for (QChar c : body) {
    if (c < u'0' || c > u'9') return 0;
    // Held to the 32-bit maximum at every digit, so the next multiplication by 10 cannot overflow
    // 64 bits however long the text is.
    value =
        std::min<std::int64_t>(value * 10 + (c.unicode() - u'0'), std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<int>(value);
}

}  // namespace ui
