/*
 * Turns the application's Qt palette into a window's dark flag, accent and accent text colour. The
 * constructor computes them once through refresh(), then an event filter on the application runs
 * refresh() again at each palette change. The three values are stored together, so one changed()
 * covers them all.
 */
#include "ui/palette.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "ui/color.h"

namespace ui {
namespace {

Rgba8 to_rgba8(const QColor& c) {
  QColor rgb = c.toRgb();
  return {static_cast<std::uint8_t>(rgb.red()), static_cast<std::uint8_t>(rgb.green()),
          static_cast<std::uint8_t>(rgb.blue()), static_cast<std::uint8_t>(rgb.alpha())};
}

QColor to_qcolor(Rgba8 c) { return QColor(c.r, c.g, c.b, c.a); }

}  // namespace

Palette::Palette(QObject* parent) : QObject(parent) {
  refresh();
  // Qt 6.4 has no palette-changed signal on the application object; watch its events instead.
  if (qApp) qApp->installEventFilter(this);
}

bool Palette::platform_has_accent(const QString& platform_name) {
  return platform_name != QLatin1String("offscreen") && platform_name != QLatin1String("minimal");
}

bool Palette::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refresh();
  return false;
}

void Palette::refresh() {
  QPalette pal = QGuiApplication::palette();
  bool dark = hsl_lightness(to_rgba8(pal.color(QPalette::Window))) < 0.5;
  Rgba8 platform{0, 0, 0, 0};
  // On a platform without an accent the input to derive_accent stays fully transparent black, not
  // that platform's highlight colour.
  if (platform_has_accent(QGuiApplication::platformName()))
    platform = to_rgba8(pal.color(QPalette::Highlight));
  QColor accent = to_qcolor(derive_accent(platform));
  QColor text = to_qcolor(accent_text_for(dark));
  // Palette events that alter none of the three values stop here, so bindings are not re-evaluated
  // for nothing.
  if (dark == dark_ && accent == accent_ && text == accent_text_) return;
  dark_ = dark;
  accent_ = accent;
  accent_text_ = text;
  emit changed();
}

}  // namespace ui
