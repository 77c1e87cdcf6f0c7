#pragma once
// The style palette of one window: the scheme and the colours of selected text in text inputs.
// One instance per window; it follows the application palette as the platform changes it.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>

namespace ui {

class Palette : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Palette)
  Q_PROPERTY(bool dark_scheme READ dark_scheme NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accent_text READ accent_text NOTIFY changed)

 public:
  explicit Palette(QObject* parent = nullptr);

  bool dark_scheme() const { return dark_; }
  QColor accent() const { return accent_; }
  QColor accent_text() const { return accent_text_; }

  // Whether the platform has a real accent colour; the offscreen and minimal platforms have none.
  static bool platform_has_accent(const QString& platform_name);

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  bool dark_ = false;
  QColor accent_;
  QColor accent_text_;
};

}  // namespace ui
