#pragma once
// The helpers the QML side calls: box layout arithmetic and number parsing, as one singleton.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariant>

namespace ui {

class UiHelpers : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Ui)
  QML_SINGLETON

 public:
  explicit UiHelpers(QObject* parent = nullptr) : QObject(parent) {}

  // items: a list of maps with the optional keys minimum, preferred, maximum, percent (0..1) and
  // stretch. Returns one map {position, size} per item.
  Q_INVOKABLE QVariantList box_distribute(double length, double spacing, const QVariantList& items,
                                          double padding_start = 0, double padding_end = 0) const;
  // {minimum, preferred} of a box of these items.
  Q_INVOKABLE QVariantMap box_hint(const QVariantList& items, double spacing = 0, double padding_start = 0,
                                   double padding_end = 0) const;
  // A text field's number as a 32-bit integer (no number gives 0).
  Q_INVOKABLE int text_to_i32(const QString& text) const;
  // Whether a text field's text, blanks around it aside, is a dotted IPv4 address.
  Q_INVOKABLE bool is_ipv4_address(const QString& text) const;
  // A port field's number: blanks around it aside, the text must be ASCII digits only ("1e3",
  // "+4004" and "-1" are no port); its value, held to 2147483647, else 0.
  Q_INVOKABLE int port_from_text(const QString& text) const;
  // The text without the blanks around it, by the rule the two fields above share.
  Q_INVOKABLE QString trimmed(const QString& text) const { return text.trimmed(); }
};

}  // namespace ui
