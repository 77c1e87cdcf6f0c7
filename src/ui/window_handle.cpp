/*
 * Creates a handle's QML window on one engine shared by all windows, reporting each failure as
 * text. load_window checks the application and fonts before it touches the engine.
 */
#include "ui/window_handle.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include "ui/fonts.h"
#include "ui/module.h"

namespace ui {

QQmlEngine& shared_engine() {
  // Lives until the process ends; windows are torn down before it by their handles.
  static QQmlEngine* engine = [] {
    auto* e = new QQmlEngine(qApp);
    prepare_engine(*e);
    return e;
  }();
  return *engine;
}

std::expected<QQuickWindow*, std::string> load_window(const QString& file_name, QObject* handle) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return std::unexpected("no GUI application object exists");
  }
  if (auto fonts = register_fonts(); !fonts) return std::unexpected(fonts.error());
  QQmlComponent component(&shared_engine(), QUrl(module_url(file_name)));
  if (component.isError()) return std::unexpected(component.errorString().toStdString());
  // The handle is set during creation, before bindings are first evaluated, so the QML can read it
  // from the start.
  QObject* root =
      component.createWithInitialProperties({{QStringLiteral("handle"), QVariant::fromValue(handle)}});
  auto* window = qobject_cast<QQuickWindow*>(root);
  // root may be null or an object that is no window; the latter is deleted here. On success the
  // caller owns the window.
  if (!window) {
    delete root;
    return std::unexpected("the window " + file_name.toStdString() +
                           " could not be created: " + component.errorString().toStdString());
  }
  return window;
}

}  // namespace ui
