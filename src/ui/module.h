#pragma once
// The QML module "Velmaridon": where its files live and how a program makes it available.

#include <QString>

class QQmlEngine;

namespace ui {

// The resource URL of one of the module's QML files, for QQmlComponent (Qt 6.4 cannot load a
// type from a module by name).
QString module_url(const QString& file_name);

// Makes the module importable by an engine: links its types in and adds its import path.
void prepare_engine(QQmlEngine& engine);

}  // namespace ui
