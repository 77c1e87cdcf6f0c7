// Runs the QML widget tests with the module and the embedded fonts in place.
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQuickTest>
#include <cstdio>

#include "ui/fonts.h"
#include "ui/module.h"

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    if (auto r = ui::register_fonts(); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::abort();
    }
  }
  void qmlEngineAvailable(QQmlEngine* engine) { ui::prepare_engine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(velmaridon_ui, Setup)

#include "qml_main.moc"
