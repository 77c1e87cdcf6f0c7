/*
 * Creates the window from its QML file and passes the Link ID text on as UTF-8 for parsing.
 */
#include "ui/config_window.h"

#include "ui/text_to_f32.h"

namespace ui {

std::expected<std::unique_ptr<ConfigWindow>, std::string> ConfigWindow::create() {
  return create_handle<ConfigWindow>(QStringLiteral("ConfigWindow.qml"));
}

int ConfigWindow::link_id_from_text(const QString& text) const {
  return link_id_from_field(text.toStdString());
}

}  // namespace ui
