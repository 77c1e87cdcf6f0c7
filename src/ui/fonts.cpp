/*
 * Loads the seven-segment font from the resources once and lets text that asks for
 * kSevenSegmentFamily find it.
 */
#include "ui/fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>

namespace ui {

std::expected<void, std::string> register_fonts() {
  // The static runs the lambda on the first call only, so a failure is remembered and not retried.
  static const std::expected<void, std::string> result = []() -> std::expected<void, std::string> {
    QFile file(QStringLiteral(":/qt/qml/Velmaridon/fonts/seven-segment.ttf"));
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected("the embedded 7-Segment font is missing");
    int id = QFontDatabase::addApplicationFontFromData(file.readAll());
    if (id < 0) return std::unexpected("the embedded 7-Segment font could not be registered");
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) return std::unexpected("the embedded 7-Segment font has no family");
    // The face may carry another family name, hence the substitution.
    QFont::insertSubstitution(QString::fromLatin1(kSevenSegmentFamily), families.front());
    return {};
  }();
  return result;
}

}  // namespace ui
