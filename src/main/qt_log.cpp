/*
 * Routes Qt's own messages into the program's log, each under a target built from its Qt category.
 */
#include "main/qt_log.h"

#include <QString>
#include <QtGlobal>
#include <string>

#include "rt/escape.h"
#include "rt/log.h"

namespace logging {

namespace {

spdlog::level::level_enum level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return spdlog::level::debug;
    case QtInfoMsg:
      return spdlog::level::info;
    case QtWarningMsg:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;  // critical and fatal
  }
}

void forward(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string_view category = context.category != nullptr ? context.category : "default";
  std::string target = "qt";
  // Category "qt.qpa" gives target "qt::qt.qpa"; "default" or a null category gives plain "qt".
  if (category != "default") {
    target += "::";
    target += category;
  }
  auto& log = rt::target_log(target);
  const auto level = level_of(type);
  // Checked first, so a filtered message is never converted or escaped.
  if (!log.should_log(level)) return;
  // Passed as an argument, because braces in Qt's text would otherwise be parsed as format fields.
  log.log(level, "{}", rt::escape_text(message.toStdString()));
}

}  // namespace

void install_qt_log_forwarding() { qInstallMessageHandler(forward); }

}  // namespace logging
