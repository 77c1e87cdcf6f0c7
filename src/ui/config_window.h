#pragma once
// ConfigWindow: the configuration window's handle (protocol, deck shift, Link ID mode and
// number, update check, version). Properties written by the owner, callbacks raised by the
// window as the signals of the same name. UI thread only.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ui/window_handle.h"

namespace ui {

class ConfigWindow : public WindowHandle {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConfigWindowHandle)
  Q_PROPERTY(QString version_text READ version_text WRITE set_version_text NOTIFY version_textChanged)
  Q_PROPERTY(bool deck_shift_enabled READ deck_shift_enabled WRITE set_deck_shift_enabled NOTIFY
                 deck_shift_enabledChanged)
  Q_PROPERTY(int link_id_number READ link_id_number WRITE set_link_id_number NOTIFY link_id_numberChanged)
  // The setter is not set_link_id_manual: that name is the callback's.
  Q_PROPERTY(bool link_id_manual READ link_id_manual WRITE write_link_id_manual NOTIFY link_id_manualChanged)
  Q_PROPERTY(int protocol_index READ protocol_index WRITE set_protocol_index NOTIFY protocol_indexChanged)

 public:
  explicit ConfigWindow(QObject* parent = nullptr) : WindowHandle(parent) {}
  ~ConfigWindow() override { destroy_window(); }

  // Builds the window (hidden). Fails when there is no GUI application, when the embedded font
  // cannot be registered or when the window cannot be created.
  static std::expected<std::unique_ptr<ConfigWindow>, std::string> create();
  WeakHandle<ConfigWindow> as_weak() { return WeakHandle<ConfigWindow>(this); }

  QString version_text() const { return version_text_; }
  void set_version_text(const QString& v) { assign(version_text_, v, &ConfigWindow::version_textChanged); }
  bool deck_shift_enabled() const { return deck_shift_enabled_; }
  void set_deck_shift_enabled(bool v) {
    assign(deck_shift_enabled_, v, &ConfigWindow::deck_shift_enabledChanged);
  }
  int link_id_number() const { return link_id_number_; }
  void set_link_id_number(int v) { assign(link_id_number_, v, &ConfigWindow::link_id_numberChanged); }
  bool link_id_manual() const { return link_id_manual_; }
  void write_link_id_manual(bool v) { assign(link_id_manual_, v, &ConfigWindow::link_id_manualChanged); }
  int protocol_index() const { return protocol_index_; }
  void set_protocol_index(int v) { assign(protocol_index_, v, &ConfigWindow::protocol_indexChanged); }

  // Callback installers: each replaces the handler installed before it.
  void on_check_for_update(std::function<void()> f) {
    install(&ConfigWindow::check_for_update, c_update_, f);
  }
  void on_protocol_changed(std::function<void(int)> f) {
    install(&ConfigWindow::protocol_changed, c_protocol_, f);
  }
  void on_set_deck_shift(std::function<void(bool)> f) { install(&ConfigWindow::set_deck_shift, c_shift_, f); }
  void on_set_link_id(std::function<void(int)> f) { install(&ConfigWindow::set_link_id, c_link_id_, f); }
  void on_set_link_id_manual(std::function<void(bool)> f) {
    install(&ConfigWindow::set_link_id_manual, c_manual_, f);
  }

  // The manual Link ID field's value for a text: no number gives 1; otherwise held to 8, then to
  // 1, then truncated; NaN gives 8.
  Q_INVOKABLE int link_id_from_text(const QString& text) const;

 signals:
  void version_textChanged();
  void deck_shift_enabledChanged();
  void link_id_numberChanged();
  void link_id_manualChanged();
  void protocol_indexChanged();

  void check_for_update();
  void protocol_changed(int row);
  void set_deck_shift(bool on);
  void set_link_id(int link_id);
  void set_link_id_manual(bool manual);

 private:
  QString version_text_;
  bool deck_shift_enabled_ = false;
  int link_id_number_ = 1;
  bool link_id_manual_ = false;
  int protocol_index_ = 0;
  QMetaObject::Connection c_update_, c_protocol_, c_shift_, c_link_id_, c_manual_;
};

}  // namespace ui
