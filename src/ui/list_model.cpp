/*
 * Holds rows that views and readers follow, and reads one row out of an item model or a list.
 * InPlaceListModel announces changes through the model signals; RowReader connects to those in
 * attach, and its updates end in reread, which compares the fresh count, validity and value with
 * the cached ones and signals only the differences. Plain lists announce nothing, so they are read
 * again only when a property of the reader is set.
 */
#include "ui/list_model.h"

#include <QJSValue>

namespace ui {
namespace {

constexpr int kValueRole = Qt::UserRole + 1;

QAbstractItemModel* as_item_model(const QVariant& model) {
  if (model.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
    return qobject_cast<QAbstractItemModel*>(model.value<QObject*>());
  }
  return nullptr;
}

std::optional<QVariantList> as_list(const QVariant& model) {
  if (model.metaType() == QMetaType::fromType<QJSValue>()) {
    QJSValue js = model.value<QJSValue>();
    // A QJSValue can hold other kinds of value; anything but an array is no list.
    if (!js.isArray()) return std::nullopt;
    return js.toVariant().toList();
  }
  if (model.metaType() == QMetaType::fromType<QVariantList>()) return model.toList();
  if (model.metaType() == QMetaType::fromType<QStringList>()) {
    QVariantList out;
    for (const QString& s : model.toStringList()) out.push_back(s);
    return out;
  }
  return std::nullopt;
}

}  // namespace

InPlaceListModel::InPlaceListModel(QObject* parent) : QAbstractListModel(parent) {}

InPlaceListModel::InPlaceListModel(QVariantList rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

// A valid parent is a row, and rows of a flat list have no children.
int InPlaceListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant InPlaceListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  if (role != kValueRole && role != Qt::DisplayRole) return {};
  return rows_[index.row()];
}

QHash<int, QByteArray> InPlaceListModel::roleNames() const { return {{kValueRole, "value"}}; }

void InPlaceListModel::set_row(int row, const QVariant& value) {
  if (row < 0 || row >= count()) return;
  if (rows_[row] == value) return;
  rows_[row] = value;
  QModelIndex i = index(row);
  emit dataChanged(i, i, {kValueRole});
}

QVariant InPlaceListModel::row(int row) const {
  if (row < 0 || row >= count()) return {};
  return rows_[row];
}

void InPlaceListModel::set_rows(const QVariantList& rows) {
  int before = count();
  beginResetModel();
  rows_ = rows;
  // Connected readers re-read here, before countChanged goes out.
  endResetModel();
  if (before != count()) emit countChanged();
}

RowReader::RowReader(QObject* parent) : QObject(parent) {}

std::optional<QVariant> RowReader::read(const QVariant& model, int row) {
  if (row < 0) return std::nullopt;
  if (QAbstractItemModel* m = as_item_model(model)) {
    if (row >= m->rowCount()) return std::nullopt;
    QModelIndex i = m->index(row, 0);
    const auto roles = m->roleNames();
    // A model without role names is read through the display role, one that has kValueRole through
    // that, and any other through one of its own roles.
    int role = roles.isEmpty() ? Qt::DisplayRole : roles.keys().front();
    if (roles.contains(kValueRole)) role = kValueRole;
    return m->data(i, role);
  }
  if (auto list = as_list(model)) {
    if (row >= list->size()) return std::nullopt;
    return list->at(row);
  }
  return std::nullopt;
}

int RowReader::count_of(const QVariant& model) {
  if (QAbstractItemModel* m = as_item_model(model)) return m->rowCount();
  if (auto list = as_list(model)) return static_cast<int>(list->size());
  return 0;
}

void RowReader::set_model(const QVariant& model) {
  model_ = model;
  // The connections move to the new model before modelChanged is emitted, and reread runs last so
  // that the value comes from the new source.
  attach();
  emit modelChanged();
  reread();
}

void RowReader::set_row(int row) {
  if (row == row_) return;
  row_ = row;
  emit rowChanged();
  reread();
}

void RowReader::set_fallback(const QVariant& fallback) {
  if (fallback == fallback_) return;
  fallback_ = fallback;
  emit fallbackChanged();
  reread();
}

void RowReader::attach() {
  // The old connections must go first, or the previous model would still trigger reread.
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  item_model_ = as_item_model(model_);
  if (!item_model_) return;
  QAbstractItemModel* m = item_model_;
  connections_ << connect(m, &QAbstractItemModel::dataChanged, this, &RowReader::on_data_changed);
  connections_ << connect(m, &QAbstractItemModel::modelReset, this, &RowReader::reread);
  connections_ << connect(m, &QAbstractItemModel::layoutChanged, this, &RowReader::reread);
  connections_ << connect(m, &QAbstractItemModel::rowsInserted, this, &RowReader::reread);
  connections_ << connect(m, &QAbstractItemModel::rowsRemoved, this, &RowReader::reread);
  connections_ << connect(m, &QAbstractItemModel::rowsMoved, this, &RowReader::reread);
  connections_ << connect(m, &QObject::destroyed, this, [this] {
    // model_ holds a bare pointer to the object being destroyed, so it is cleared before reread
    // looks into it; the reader then has count 0 and its fallback.
    item_model_ = nullptr;
    model_ = QVariant();
    reread();
  });
}

void RowReader::on_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right) {
  // A reader on row 3 ignores a change of rows 0 to 2.
  if (row_ < top_left.row() || row_ > bottom_right.row()) return;
  reread();
}

void RowReader::reread() {
  int n = count_of(model_);
  auto v = read(model_, row_);
  bool valid = v.has_value();
  QVariant value = valid ? *v : fallback_;
  if (n != count_) {
    count_ = n;
    emit countChanged();
  }
  // QVariant compares numbers by value, so int 1 equals double 1.0; the type check makes such a
  // switch count as a change.
  if (valid != valid_ || value != value_ || value.metaType() != value_.metaType()) {
    valid_ = valid;
    value_ = value;
    emit valueChanged();
  }
}

}  // namespace ui
