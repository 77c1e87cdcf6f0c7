#pragma once
// A list model with one role whose rows are replaced in place, and a reader of one row.
//
// The windows' per-deck lists change one row at a time (a deck's time every 30 ms); a row change
// must touch only the card that shows that row. InPlaceListModel announces each replacement as a
// change of that row alone; RowReader re-reads only when its own row changes, and gives its
// fallback (never undefined) when the row does not exist.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QPointer>
#include <QVariant>

namespace ui {

class InPlaceListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit InPlaceListModel(QObject* parent = nullptr);
  explicit InPlaceListModel(QVariantList rows, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // Replaces row `row`; announces a change of that row only, and nothing when the value is equal.
  // A row outside the list is ignored.
  Q_INVOKABLE void set_row(int row, const QVariant& value);
  Q_INVOKABLE QVariant row(int row) const;
  // Replaces every row (a reset).
  Q_INVOKABLE void set_rows(const QVariantList& rows);
  QVariantList rows() const { return rows_; }

 signals:
  void countChanged();

 private:
  QVariantList rows_;
};

// Reads row `row` of `model`: an item model (its first role) or a plain list.
class RowReader : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant model READ model WRITE set_model NOTIFY modelChanged)
  Q_PROPERTY(int row READ row WRITE set_row NOTIFY rowChanged)
  Q_PROPERTY(QVariant fallback READ fallback WRITE set_fallback NOTIFY fallbackChanged)
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY valueChanged)

 public:
  explicit RowReader(QObject* parent = nullptr);

  QVariant model() const { return model_; }
  void set_model(const QVariant& model);
  int row() const { return row_; }
  void set_row(int row);
  QVariant fallback() const { return fallback_; }
  void set_fallback(const QVariant& fallback);
  QVariant value() const { return value_; }
  int count() const { return count_; }
  bool valid() const { return valid_; }

  // Row `row` of a model value, or nothing; shared with the C++ side of the windows.
  static std::optional<QVariant> read(const QVariant& model, int row);
  static int count_of(const QVariant& model);

 signals:
  void modelChanged();
  void rowChanged();
  void fallbackChanged();
  void valueChanged();
  void countChanged();

 private:
  void attach();
  void reread();
  void on_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right);

  QVariant model_;
  QPointer<QAbstractItemModel> item_model_;
  QList<QMetaObject::Connection> connections_;
  int row_ = 0;
  QVariant fallback_;
  QVariant value_;
  int count_ = 0;
  bool valid_ = false;
};

}  // namespace ui
