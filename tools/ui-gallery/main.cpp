// ui-gallery [--window widgets|main|config|mixer] [--demo] [--png FILE]
//
// Shows every widget in its states (the default), or one of the program's windows. --demo fills
// the window with sample decks and mixers. --png saves a picture of the window once it has been
// drawn and then quits; with QT_QPA_PLATFORM=offscreen this needs no display.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "demo.h"
#include "ui/app_window.h"
#include "ui/config_window.h"
#include "ui/fonts.h"
#include "ui/mixer_config_window.h"
#include "ui/module.h"

namespace {

int fail(const QString& message) {
  std::fprintf(stderr, "ui-gallery: %s\n", qPrintable(message));
  return 1;
}

// Saves a picture of the window after its first frames, then quits.
void save_after_first_frame(QQuickWindow* window, const QString& path, int* status) {
  auto done = std::make_shared<bool>(false);
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, path, status, done] {
    if (*done) return;
    *done = true;
    // One more turn of the loop lets late bindings settle before the grab.
    QTimer::singleShot(200, window, [window, path, status] {
      QImage image = window->grabWindow();
      if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "ui-gallery: could not save %s\n", qPrintable(path));
        *status = 1;
      }
      QGuiApplication::exit(*status);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Shows the windows and widgets of the bridge.");
  parser.addHelpOption();
  QCommandLineOption window_opt("window", "widgets (default), main, config or mixer.", "name", "widgets");
  QCommandLineOption demo_opt("demo", "Fill the window with sample decks and mixers.");
  QCommandLineOption png_opt("png", "Save a PNG of the window to FILE and quit.", "FILE");
  parser.addOptions({window_opt, demo_opt, png_opt});
  parser.process(app);

  if (auto fonts = ui::register_fonts(); !fonts) return fail(QString::fromStdString(fonts.error()));

  const QString which = parser.value(window_opt);
  std::unique_ptr<QObject> root;
  std::unique_ptr<ui::AppWindow> main_window;
  QQuickWindow* window = nullptr;
  if (which == "widgets") {
    QQmlComponent component(&ui::shared_engine(), QUrl("qrc:/gallery/Gallery.qml"));
    root.reset(component.create());
    window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) return fail(component.errorString());
  } else if (which == "main") {
    auto made = ui::AppWindow::create();
    if (!made) return fail(QString::fromStdString(made.error()));
    main_window = std::move(*made);
    if (parser.isSet(demo_opt)) gallery::fill_main_demo(*main_window);
    window = main_window->window();
    QObject::connect(window, &QWindow::visibleChanged, window, [window] {
      if (!window->isVisible()) QGuiApplication::quit();
    });
  } else if (which == "config") {
    auto made = ui::ConfigWindow::create();
    if (!made) return fail(QString::fromStdString(made.error()));
    if (parser.isSet(demo_opt)) {
      (*made)->set_version_text("0.1.0");
      (*made)->write_link_id_manual(true);
      (*made)->set_link_id_number(3);
    }
    window = (*made)->window();
    root.reset(made->release());
  } else if (which == "mixer") {
    auto made = ui::MixerConfigWindow::create();
    if (!made) return fail(QString::fromStdString(made.error()));
    if (parser.isSet(demo_opt)) {
      (*made)->set_mixer_index(2);
      (*made)->set_channel_count(4);
      (*made)->set_fader2(0);
    }
    window = (*made)->window();
    root.reset(made->release());
  } else {
    return fail("unknown window " + which);
  }

  int status = 0;
  if (parser.isSet(png_opt)) save_after_first_frame(window, parser.value(png_opt), &status);
  window->show();
  int rc = app.exec();
  return status ? status : rc;
}
