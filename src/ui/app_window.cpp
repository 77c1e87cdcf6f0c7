#include "ui/app_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace ui {
namespace {

InPlaceListModel* rows(QObject* parent, int n, const QVariant& value) {
  QVariantList list;
  for (int i = 0; i < n; ++i) list.push_back(value);
  return new InPlaceListModel(list, parent);
}

}  // namespace

AppWindow::AppWindow(QObject* parent) : WindowHandle(parent) { install_default_models(); }

void AppWindow::install_default_models() {
  interface_names_ = new InPlaceListModel(this);
  ip_addresses_ = rows(this, 6, QStringLiteral("127.0.0.1"));
  player_models_ = rows(this, 6, QString());
  player_firmware_ = rows(this, 6, QString());
  player_firmware_->set_row(0, QStringLiteral("3.11"));
  player_times_ = rows(this, 6, QStringLiteral("00:00:00:00"));
  player_status_ = rows(this, 6, false);
  player_silent_ = rows(this, 6, false);
  player_beats_ = rows(this, 6, 1);
  mixer_ips_ = rows(this, 2, QString());
  mixer_models_ = rows(this, 2, QString());
  mixer_status_ = rows(this, 2, false);
  flagged_firmware_ = rows(this, 1, QStringLiteral("3.20"));
}

std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::create() {
  auto handle = create_handle<AppWindow>(QStringLiteral("AppWindow.qml"));
  if (!handle) return handle;
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // The window opens at its content's preferred size, wide enough for whole deck times, and no
  // taller than the screen has room for (a 768 px laptop screen), never below its minimum; from
  // then on the user sizes it.
  if (QQuickWindow* w = (*handle)->window()) {
    const int width = static_cast<int>(std::ceil(w->property("preferred_width").toDouble()));
    int height = static_cast<int>(std::ceil(w->property("preferred_height").toDouble()));
    if (const QScreen* screen = w->screen()) height = std::min(height, screen->availableGeometry().height());
    w->resize(std::max(width, w->minimumWidth()), std::max(height, w->minimumHeight()));
  }
  return handle;
}

std::expected<void, std::string> AppWindow::run() {
  if (!window_) return std::unexpected("the main window is gone");
  window_->show();
  QGuiApplication::exec();
  if (window_) window_->hide();
  return {};
}

}  // namespace ui
