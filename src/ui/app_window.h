/*
 * Holds the state that the QML main window displays and carries the user's actions back to C++
 * handlers. State flows outward through the property setters, whose NOTIFY signals make QML
 * bindings read the getters again; actions flow inward as callback signals, each tied to a
 * std::function by its on_ installer. The owner calls create() for a hidden, sized window, fills
 * the properties and installs handlers, then calls run(), which blocks in the event loop. A list
 * changes either row by row inside its model or by a swap of the whole model.
 */
#pragma once
// AppWindow: the main window's handle. A small facade over the QML window: the scalar properties,
// the list properties as in-place list models, the callback installers and the popup call. It can
// be driven and tested without showing anything. UI thread only.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ui/list_model.h"
#include "ui/window_handle.h"

namespace ui {

// QML knows this type as AppWindowHandle. The accessors and NOTIFY signals named in the Q_PROPERTY
// lines must exist below under exactly those names, because moc generates code that uses them.
// Renaming a property also breaks the QML that binds to it, which the C++ compiler cannot notice.
class AppWindow : public WindowHandle {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppWindowHandle)

  Q_PROPERTY(int protocol_index READ protocol_index WRITE set_protocol_index NOTIFY protocol_indexChanged)
  Q_PROPERTY(int interface_index READ interface_index WRITE set_interface_index NOTIFY interface_indexChanged)
  Q_PROPERTY(QString qtn_ip_text READ qtn_ip_text WRITE set_qtn_ip_text NOTIFY qtn_ip_textChanged)
  Q_PROPERTY(int qtn_port_number READ qtn_port_number WRITE set_qtn_port_number NOTIFY qtn_port_numberChanged)
  Q_PROPERTY(bool nfs_enabled READ nfs_enabled WRITE set_nfs_enabled NOTIFY nfs_enabledChanged)
  Q_PROPERTY(bool multicast_enabled READ multicast_enabled WRITE set_multicast_enabled NOTIFY
                 multicast_enabledChanged)
  Q_PROPERTY(bool bridge_on READ bridge_on WRITE set_bridge_on NOTIFY bridge_onChanged)
  Q_PROPERTY(int link_id_display READ link_id_display WRITE set_link_id_display NOTIFY link_id_displayChanged)
  Q_PROPERTY(QString status_warning READ status_warning WRITE set_status_warning NOTIFY status_warningChanged)
  Q_PROPERTY(QString port_warning READ port_warning WRITE set_port_warning NOTIFY port_warningChanged)
  Q_PROPERTY(ui::InPlaceListModel* interface_names READ interface_names WRITE set_interface_names NOTIFY
                 interface_namesChanged)
  Q_PROPERTY(
      ui::InPlaceListModel* ip_addresses READ ip_addresses WRITE set_ip_addresses NOTIFY ip_addressesChanged)
  Q_PROPERTY(ui::InPlaceListModel* player_models READ player_models WRITE set_player_models NOTIFY
                 player_modelsChanged)
  Q_PROPERTY(ui::InPlaceListModel* player_firmware READ player_firmware WRITE set_player_firmware NOTIFY
                 player_firmwareChanged)
  Q_PROPERTY(
      ui::InPlaceListModel* player_times READ player_times WRITE set_player_times NOTIFY player_timesChanged)
  Q_PROPERTY(ui::InPlaceListModel* player_status READ player_status WRITE set_player_status NOTIFY
                 player_statusChanged)
  Q_PROPERTY(ui::InPlaceListModel* player_silent READ player_silent WRITE set_player_silent NOTIFY
                 player_silentChanged)
  Q_PROPERTY(
      ui::InPlaceListModel* player_beats READ player_beats WRITE set_player_beats NOTIFY player_beatsChanged)
  Q_PROPERTY(ui::InPlaceListModel* mixer_ips READ mixer_ips WRITE set_mixer_ips NOTIFY mixer_ipsChanged)
  Q_PROPERTY(
      ui::InPlaceListModel* mixer_models READ mixer_models WRITE set_mixer_models NOTIFY mixer_modelsChanged)
  Q_PROPERTY(
      ui::InPlaceListModel* mixer_status READ mixer_status WRITE set_mixer_status NOTIFY mixer_statusChanged)
  Q_PROPERTY(ui::InPlaceListModel* flagged_firmware READ flagged_firmware WRITE set_flagged_firmware NOTIFY
                 flagged_firmwareChanged)

 public:
  int protocol_index() const { return protocol_index_; }
  // The scalar setters share one pattern: the field, the new value and the property's own NOTIFY
  // signal go to assign. Naming another property's signal here would leave bindings to this one
  // stale.
  void set_protocol_index(int v) { assign(protocol_index_, v, &AppWindow::protocol_indexChanged); }
  int interface_index() const { return interface_index_; }
  // Only the NOTIFY signal is named here. The setter does not itself raise interface_changed, the
  // callback signal that carries a row.
  void set_interface_index(int v) { assign(interface_index_, v, &AppWindow::interface_indexChanged); }
  QString qtn_ip_text() const { return qtn_ip_text_; }
  void set_qtn_ip_text(const QString& v) { assign(qtn_ip_text_, v, &AppWindow::qtn_ip_textChanged); }
  int qtn_port_number() const { return qtn_port_number_; }
  void set_qtn_port_number(int v) { assign(qtn_port_number_, v, &AppWindow::qtn_port_numberChanged); }
  bool nfs_enabled() const { return nfs_enabled_; }
  void set_nfs_enabled(bool v) { assign(nfs_enabled_, v, &AppWindow::nfs_enabledChanged); }
  bool multicast_enabled() const { return multicast_enabled_; }
  void set_multicast_enabled(bool v) { assign(multicast_enabled_, v, &AppWindow::multicast_enabledChanged); }
  bool bridge_on() const { return bridge_on_; }
  void set_bridge_on(bool v) { assign(bridge_on_, v, &AppWindow::bridge_onChanged); }
  int link_id_display() const { return link_id_display_; }
  void set_link_id_display(int v) { assign(link_id_display_, v, &AppWindow::link_id_displayChanged); }
  QString status_warning() const { return status_warning_; }
  void set_status_warning(const QString& v) { assign(status_warning_, v, &AppWindow::status_warningChanged); }
  QString port_warning() const { return port_warning_; }
  // Only the text is set here. To show it, call this first and show_port_warning() afterwards,
  // because port_warning_requested carries no text and the popup takes the current property.
  void set_port_warning(const QString& v) { assign(port_warning_, v, &AppWindow::port_warningChanged); }
  // The list getters return null once the model in their slot has been destroyed, because a
  // QPointer clears itself.
  InPlaceListModel* interface_names() const { return interface_names_; }
  // The list setters emit only when the pointer changes. Passing the model already in place does
  // nothing; passing null empties the slot, and emits if a model was there.
  void set_interface_names(InPlaceListModel* m) {
    if (replace_model(interface_names_, m)) emit interface_namesChanged();
  }
  InPlaceListModel* ip_addresses() const { return ip_addresses_; }
  void set_ip_addresses(InPlaceListModel* m) {
    if (replace_model(ip_addresses_, m)) emit ip_addressesChanged();
  }
  InPlaceListModel* player_models() const { return player_models_; }
  void set_player_models(InPlaceListModel* m) {
    if (replace_model(player_models_, m)) emit player_modelsChanged();
  }
  InPlaceListModel* player_firmware() const { return player_firmware_; }
  void set_player_firmware(InPlaceListModel* m) {
    if (replace_model(player_firmware_, m)) emit player_firmwareChanged();
  }
  InPlaceListModel* player_times() const { return player_times_; }
  // Swapping the model makes a QML view on it rebuild its delegates, so frequent updates belong in
  // the rows of the present model.
  void set_player_times(InPlaceListModel* m) {
    if (replace_model(player_times_, m)) emit player_timesChanged();
  }
  InPlaceListModel* player_status() const { return player_status_; }
  void set_player_status(InPlaceListModel* m) {
    if (replace_model(player_status_, m)) emit player_statusChanged();
  }
  InPlaceListModel* player_silent() const { return player_silent_; }
  void set_player_silent(InPlaceListModel* m) {
    if (replace_model(player_silent_, m)) emit player_silentChanged();
  }
  InPlaceListModel* player_beats() const { return player_beats_; }
  void set_player_beats(InPlaceListModel* m) {
    if (replace_model(player_beats_, m)) emit player_beatsChanged();
  }
  InPlaceListModel* mixer_ips() const { return mixer_ips_; }
  void set_mixer_ips(InPlaceListModel* m) {
    if (replace_model(mixer_ips_, m)) emit mixer_ipsChanged();
  }
  InPlaceListModel* mixer_models() const { return mixer_models_; }
  void set_mixer_models(InPlaceListModel* m) {
    if (replace_model(mixer_models_, m)) emit mixer_modelsChanged();
  }
  InPlaceListModel* mixer_status() const { return mixer_status_; }
  void set_mixer_status(InPlaceListModel* m) {
    if (replace_model(mixer_status_, m)) emit mixer_statusChanged();
  }
  InPlaceListModel* flagged_firmware() const { return flagged_firmware_; }
  void set_flagged_firmware(InPlaceListModel* m) {
    if (replace_model(flagged_firmware_, m)) emit flagged_firmwareChanged();
  }

 signals:
  // NOTIFY signals of the scalar properties. Each name recurs in a Q_PROPERTY line and in a
  // setter, so a rename has to reach all three places.
  void protocol_indexChanged();
  void interface_indexChanged();
  void qtn_ip_textChanged();
  void qtn_port_numberChanged();
  void nfs_enabledChanged();
  void multicast_enabledChanged();
  void bridge_onChanged();
  void link_id_displayChanged();
  void status_warningChanged();
  void port_warningChanged();
  // From here on the signals report that a model object was swapped. A change to a row inside the
  // same model does not emit them.
  void interface_namesChanged();
  void ip_addressesChanged();
  void player_modelsChanged();
  void player_firmwareChanged();
  void player_timesChanged();
  void player_statusChanged();
  void player_silentChanged();
  void player_beatsChanged();
  void mixer_ipsChanged();
  void mixer_modelsChanged();
  void mixer_statusChanged();
  void flagged_firmwareChanged();

 private:
  // Change these through the setters. A direct write would alter the value without a NOTIFY
  // signal, and QML would go on showing the old one.
  int protocol_index_ = 0;
  int interface_index_ = 0;
  // The loopback address, the same text that fills the default rows of ip_addresses.
  QString qtn_ip_text_ = QStringLiteral("127.0.0.1");
  int qtn_port_number_ = 3650;
  bool nfs_enabled_ = false;
  bool multicast_enabled_ = false;
  bool bridge_on_ = false;
  int link_id_display_ = 0;
  QString status_warning_;
  QString port_warning_;
  // These pointers do not own: a model is deleted by its QObject parent, and its slot then turns
  // null without a NOTIFY signal. The constructor fills all the slots, so the getters have a model
  // to return from the start.
  QPointer<InPlaceListModel> interface_names_;
  // Six default rows, as in each player_ list. The setters do not check how many rows a
  // replacement has.
  QPointer<InPlaceListModel> ip_addresses_;
  QPointer<InPlaceListModel> player_models_;
  // By default row 0 holds "3.11" and the other five rows are empty text.
  QPointer<InPlaceListModel> player_firmware_;
  QPointer<InPlaceListModel> player_times_;
  QPointer<InPlaceListModel> player_status_;
  QPointer<InPlaceListModel> player_silent_;
  // Rows hold ints that start at 1, whereas the status and silent rows hold bools that start
  // false.
  QPointer<InPlaceListModel> player_beats_;
  // Each mixer_ list has two default rows: empty text for address and model, false for status.
  QPointer<InPlaceListModel> mixer_ips_;
  QPointer<InPlaceListModel> mixer_models_;
  QPointer<InPlaceListModel> mixer_status_;
  QPointer<InPlaceListModel> flagged_firmware_;

 public:
  // Builds the window (hidden). Fails when there is no GUI application, when the embedded font
  // cannot be registered or when the window cannot be created. Quitting on the last closed window
  // is turned off: the program quits only through the window's close handler.
  static std::expected<std::unique_ptr<AppWindow>, std::string> create();

  // The unique_ptr returned by create() remains the owner; this handle is built from a plain
  // pointer.
  WeakHandle<AppWindow> as_weak() { return WeakHandle<AppWindow>(this); }
  // Shows the window, runs the event loop until it is quit, then hides the window.
  std::expected<void, std::string> run();

  // Opens the network-warning popup with the current port_warning, replacing an open one.
  Q_INVOKABLE void show_port_warning() { emit port_warning_requested(); }

  // Callback installers: each replaces the handler installed before it. The window raises the
  // callbacks as the signals of the same name.
  void on_open_config(std::function<void()> f) {
    // The handler goes in together with this signal's own connection member, so that a later call
    // can replace it and leave the other callbacks connected. A new installer needs its own signal
    // and its own member.
    install(&AppWindow::open_config, open_config_connection_, std::move(f));
  }
  void on_open_analyzer(std::function<void()> f) {
    install(&AppWindow::open_analyzer, open_analyzer_connection_, std::move(f));
  }
  void on_open_player(std::function<void()> f) {
    install(&AppWindow::open_player, open_player_connection_, std::move(f));
  }
  void on_ip_box_opened(std::function<void()> f) {
    install(&AppWindow::ip_box_opened, ip_box_opened_connection_, std::move(f));
  }
  void on_ip_changed(std::function<void(const QString&)> f) {
    // The handler gets the text by reference, valid for the call; one that needs it later must
    // keep a copy.
    install(&AppWindow::ip_changed, ip_changed_connection_, std::move(f));
  }
  void on_port_changed(std::function<void(int)> f) {
    install(&AppWindow::port_changed, port_changed_connection_, std::move(f));
  }
  void on_qtn_edit_finished(std::function<void()> f) {
    install(&AppWindow::qtn_edit_finished, qtn_edit_finished_connection_, std::move(f));
  }
  void on_interface_changed(std::function<void(int)> f) {
    install(&AppWindow::interface_changed, interface_changed_connection_, std::move(f));
  }
  void on_open_mixer_config(std::function<void(int)> f) {
    install(&AppWindow::open_mixer_config, open_mixer_config_connection_, std::move(f));
  }
  void on_bridge_toggled(std::function<void(bool)> f) {
    install(&AppWindow::bridge_toggled, bridge_toggled_connection_, std::move(f));
  }
  void on_multicast_disabled(std::function<void(bool)> f) {
    install(&AppWindow::multicast_disabled, multicast_disabled_connection_, std::move(f));
  }
  void on_nfs_disabled(std::function<void(bool)> f) {
    install(&AppWindow::nfs_disabled, nfs_disabled_connection_, std::move(f));
  }

 signals:
  // Asks the window to (re)open its network-warning popup.
  void port_warning_requested();
  // This class does not emit the callback signals itself. They start in the QML window, and the
  // installed functions run in response.
  void open_config();
  void open_analyzer();
  void open_player();
  void ip_box_opened();
  void ip_changed(const QString& text);
  void port_changed(int port);
  // An edit of the QTN IP or Port field ended (Return, Tab, focus moved away, Escape, the window
  // closing), after the field reported its final text.
  void qtn_edit_finished();
  void interface_changed(int row);
  void open_mixer_config(int card);
  void bridge_toggled(bool on);
  // Like nfs_disabled, this carries a bool, so a handler has to read the argument and not take the
  // signal's name for the state.
  void multicast_disabled(bool on);
  void nfs_disabled(bool on);

 public:
  // A handle with the window's defaults and no window, for the QML side's own tests.
  explicit AppWindow(QObject* parent = nullptr);
  // Called here and not left to the base destructor: in this body the strings, model slots and
  // connections still exist, whereas they are already destroyed by the time the base's destructor
  // runs.
  ~AppWindow() override { destroy_window(); }

 private:
  // A model without an owner becomes the handle's; a replaced model stays with its owner.
  bool replace_model(QPointer<InPlaceListModel>& slot, InPlaceListModel* m) {
    // Compares the model's identity, not its contents. Returning false is what keeps the setters
    // from emitting on a repeated set.
    if (slot == m) return false;
    // A model that has a parent keeps it, and its lifetime is decided there. One without a parent
    // would otherwise have nobody to delete it.
    if (m && !m->parent()) m->setParent(this);
    // The previous model is not deleted here. If it is a child of this handle, as the default
    // models are, it is deleted with the handle at the latest.
    slot = m;
    return true;
  }
  // Fills the slots directly, without NOTIFY signals. That is enough because only the constructor
  // calls it, before anything can have connected to this object.
  void install_default_models();

  // One connection for each callback signal, so that replacing one handler does not disturb the
  // others. A default-constructed connection is invalid, which stands for no handler installed
  // yet.
  QMetaObject::Connection open_config_connection_;
  QMetaObject::Connection open_analyzer_connection_;
  QMetaObject::Connection open_player_connection_;
  QMetaObject::Connection ip_box_opened_connection_;
  QMetaObject::Connection ip_changed_connection_;
  QMetaObject::Connection port_changed_connection_;
  QMetaObject::Connection qtn_edit_finished_connection_;
  QMetaObject::Connection interface_changed_connection_;
  QMetaObject::Connection open_mixer_config_connection_;
  QMetaObject::Connection bridge_toggled_connection_;
  QMetaObject::Connection multicast_disabled_connection_;
  QMetaObject::Connection nfs_disabled_connection_;
};

}  // namespace ui
