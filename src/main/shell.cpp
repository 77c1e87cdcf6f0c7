#include "main/shell.h"

#include <fmt/format.h>

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "main/utls.h"
#include "networking/network_manager.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "ui/ipv4_text.h"

namespace shell {
namespace {

spdlog::logger& log() { return rt::target_log("VelmaridonBridge"); }

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

class NetworkBridge final : public BridgeHandle {
 public:
  explicit NetworkBridge(std::shared_ptr<networking::NetworkManager> m) : manager_(std::move(m)) {}
  void send(networking::NetworkCommand command) override { manager_->command_tx.send(std::move(command)); }
  std::optional<std::uint8_t> current_link_id() const override { return manager_->current_link_id(); }
  std::optional<std::map<std::uint8_t, prolink::DeckState>> get_deck_snapshots() const override {
    return manager_->get_deck_snapshots();
  }
  std::optional<std::map<std::uint8_t, prolink::DeckView>> get_deck_views() const override {
    return manager_->get_deck_views();
  }

 private:
  std::shared_ptr<networking::NetworkManager> manager_;
};

// Writes one row when the model exists and the row lies inside it.
void write_row(ui::InPlaceListModel* model, std::uint64_t row, const QVariant& value) {
  if (!model || row >= static_cast<std::uint64_t>(model->count())) return;
  model->set_row(static_cast<int>(row), value);
}

// A deck card with no player on it.
void clear_player_row(ui::AppWindow& app, std::uint64_t row) {
  write_row(app.ip_addresses(), row, QString());
  write_row(app.player_status(), row, false);
  write_row(app.player_silent(), row, false);
  write_row(app.player_times(), row, QStringLiteral("00:00:00:00"));
  write_row(app.player_models(), row, QString());
  write_row(app.player_firmware(), row, QString());
  write_row(app.player_beats(), row, 0);
}

// A card whose device nobody hears now (the bridge paused or stopped): the not-connected look, no
// time and no lit beat. The name and address stay, to say what was there until the next run.
void show_player_row_not_current(ui::AppWindow& app, std::uint64_t row) {
  write_row(app.player_status(), row, false);
  write_row(app.player_silent(), row, false);
  write_row(app.player_times(), row, QStringLiteral("00:00:00:00"));
  write_row(app.player_beats(), row, 0);
}

// Installs a new model; the one it replaces goes once the bindings have let go of it.
void install(ui::AppWindow& app, ui::InPlaceListModel* (ui::AppWindow::*get)() const,
             void (ui::AppWindow::*set)(ui::InPlaceListModel*), ui::InPlaceListModel* model) {
  ui::InPlaceListModel* old = (app.*get)();
  (app.*set)(model);
  if (old && old != model && old->parent() == &app) old->deleteLater();
}

ui::InPlaceListModel* filled(int rows, const QVariant& value) {
  return new ui::InPlaceListModel(QVariantList(rows, value));
}

ui::InPlaceListModel* text_model(const std::vector<std::string>& texts) {
  QVariantList rows;
  for (const auto& t : texts) rows.push_back(qs(t));
  return new ui::InPlaceListModel(rows);
}

int protocol_index_of(const std::string& mode) { return mode == "denon" ? 1 : 0; }

std::optional<int> index_of(const std::vector<std::string>& list, const std::string& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return std::nullopt;
  return static_cast<int>(it - list.begin());
}

// Whether an interface address means "every interface" rather than one the system lists.
bool is_wildcard(const std::string& address) { return address == "0.0.0.0"; }

// What the popup's messages state, so that each goes when it is no longer true.
std::string not_present_condition(const std::string& ip) { return "not present " + ip; }
const std::string kDisconnectedCondition = "adapter disconnected";
// A port the bridge that ran could not bind: the next run binds it afresh, and
// says so again only if it fails again.
std::string not_bound_condition(std::uint16_t port) { return "port not bound " + std::to_string(port); }

template <typename Messages>
QString joined(const Messages& messages) {
  QString text;
  for (const auto& m : messages) {
    if (!text.isEmpty()) text += QStringLiteral("\n\n");
    text += m.text;
  }
  return text;
}

}  // namespace

// The rows of the interface box: the system's addresses, and the chosen one when the system no
// longer lists it, so that the box always shows the address Start binds. That row says the
// address is not present, so a saved adapter of another venue does not look like a live one.
void Shell::set_interface_rows(std::vector<std::string> system, const std::string& chosen) {
  interface_labels_ = system;
  if (!chosen.empty() && std::find(system.begin(), system.end(), chosen) == system.end()) {
    system.push_back(chosen);
    interface_labels_.push_back(is_wildcard(chosen) ? chosen : chosen + std::string(kNotPresentMark));
  }
  interface_addresses_ = std::move(system);
}

namespace {

// Quits the event loop when the window is asked to close, and lets it hide.
class CloseQuits final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) QGuiApplication::quit();
    return false;
  }
};

}  // namespace

std::shared_ptr<BridgeHandle> network_bridge(std::shared_ptr<networking::NetworkManager> manager) {
  return std::make_shared<NetworkBridge>(std::move(manager));
}

Services system_services() {
  Services s;
  s.get_ip_addresses = [] { return utls::get_ip_addresses(); };
  s.open_app = [](std::string_view name) { return utls::open_app(name); };
  s.check_for_updates = [] { sparkle_check_for_updates(); };
  s.save_path = utls::settings_path();
  return s;
}

std::uint8_t pinned_link_id(const settings::Settings& s) {
  return s.link_id_mode == "manual" && s.link_id >= 1 && s.link_id <= 8 ? s.link_id : 0;
}

int shown_link_id(std::uint8_t link_id) { return std::clamp<int>(link_id, 1, 8); }

settings::Settings held_link_id(settings::Settings s) {
  s.link_id = static_cast<std::uint8_t>(shown_link_id(s.link_id));
  return s;
}

std::string format_deck_time(double position_ms) {
  double ms = std::max(position_ms / 1000.0, 0.0) * 1000.0;
  std::uint64_t t = 0;
  if (std::isnan(ms)) {
    t = 0;
  } else if (ms >= 18446744073709551616.0) {
    t = std::numeric_limits<std::uint64_t>::max();
  } else {
    t = static_cast<std::uint64_t>(ms);
  }
  return fmt::format("{:02}:{:02}:{:02}:{:03}", t / 3600000, (t % 3600000) / 60000, (t % 60000) / 1000,
                     t % 1000);
}

void start_bridge(BridgeHandle& bridge, const settings::Settings& s) {
  using namespace networking;
  bridge.send(StopBridge{});
  bridge.send(SetQtnIp{s.qtn_ip});
  bridge.send(SetQtnPort{s.qtn_port});
  bridge.send(SetMulticast{s.use_multicast});
  bridge.send(SetNfsEnabled{s.use_nfs});
  bridge.send(SetLinkId{pinned_link_id(s)});
  bridge.send(StartBridge{s.prodjlink_ip, s.protocol_mode});
  VB_INFO(log(), "Bridge started with QTN IP {}:{} protocol={} multicast={}", rt::escape_text(s.qtn_ip),
          s.qtn_port, rt::escape_text(s.protocol_mode), s.use_multicast);
}

Shell::Shell(std::shared_ptr<BridgeHandle> bridge, networking::SharedMixerRouting routing,
             settings::Settings initial, Services services)
    : bridge_(std::move(bridge)),
      routing_(std::move(routing)),
      services_(std::move(services)),
      settings_(held_link_id(std::move(initial))) {
  auto addresses = services_.get_ip_addresses ? services_.get_ip_addresses()
                                              : std::expected<std::vector<std::string>, std::string>{};
  set_interface_rows(addresses ? std::move(*addresses) : std::vector<std::string>{}, settings_.prodjlink_ip);
}

void Shell::attach_windows(ui::AppWindow& app, ui::ConfigWindow& config, ui::MixerConfigWindow& mixer1,
                           ui::MixerConfigWindow& mixer2, const settings::Settings& loaded) {
  const settings::Settings s = held_link_id(loaded);
  app_ = app.as_weak();
  config_ = config.as_weak();
  mixers_ = {mixer1.as_weak(), mixer2.as_weak()};

  mixer1.set_mixer_index(1);
  mixer2.set_mixer_index(2);
  config.set_protocol_index(protocol_index_of(s.protocol_mode));
  config.set_deck_shift_enabled(s.deck_shift);
  config.write_link_id_manual(s.link_id_mode == "manual");
  config.set_link_id_number(shown_link_id(s.link_id));
  config.set_version_text(QStringLiteral("1.6.6"));
  app.set_protocol_index(protocol_index_of(s.protocol_mode));
  {
    std::lock_guard lock(interfaces_mutex_);
    install(app, &ui::AppWindow::interface_names, &ui::AppWindow::set_interface_names,
            text_model(interface_labels_));
    app.set_interface_index(index_of(interface_addresses_, s.prodjlink_ip).value_or(-1));
  }
  app.set_qtn_ip_text(qs(s.qtn_ip));
  app.set_qtn_port_number(s.qtn_port);
  app.set_nfs_enabled(s.use_nfs);
  app.set_multicast_enabled(s.use_multicast);

  using namespace networking;
  bridge_->send(SetNfsEnabled{s.use_nfs});
  bridge_->send(SetDeckShift{s.deck_shift});
  bridge_->send(SetLinkId{pinned_link_id(s)});

  // The Link ID in effect: the pinned one, else 1 until the bridge reports its own.
  std::uint8_t pinned = pinned_link_id(s);
  app.set_link_id_display(pinned != 0 ? pinned : 1);
  install(app, &ui::AppWindow::player_status, &ui::AppWindow::set_player_status, filled(kDeckRows, false));
  install(app, &ui::AppWindow::player_silent, &ui::AppWindow::set_player_silent, filled(kDeckRows, false));
  install(app, &ui::AppWindow::player_times, &ui::AppWindow::set_player_times,
          filled(kDeckRows, QStringLiteral("00:00:00:000")));
  install(app, &ui::AppWindow::ip_addresses, &ui::AppWindow::set_ip_addresses, filled(kDeckRows, QString()));
  install(app, &ui::AppWindow::player_models, &ui::AppWindow::set_player_models,
          filled(kDeckRows, QString()));
  install(app, &ui::AppWindow::player_firmware, &ui::AppWindow::set_player_firmware,
          filled(kDeckRows, QString()));
  // No card lights a beat before a deck holds a track.
  install(app, &ui::AppWindow::player_beats, &ui::AppWindow::set_player_beats, filled(kDeckRows, 0));
  install(app, &ui::AppWindow::mixer_status, &ui::AppWindow::set_mixer_status, filled(kMixerCards, false));
  install(app, &ui::AppWindow::mixer_ips, &ui::AppWindow::set_mixer_ips, filled(kMixerCards, QString()));
  install(app, &ui::AppWindow::mixer_models, &ui::AppWindow::set_mixer_models,
          filled(kMixerCards, QString()));
}

void Shell::install_handlers() {
  if (auto* config = config_.upgrade()) {
    config->on_set_deck_shift([this](bool on) { set_deck_shift(on); });
    config->on_set_link_id_manual([this](bool manual) { set_link_id_manual(manual); });
    config->on_set_link_id([this](int n) { set_link_id(n); });
    config->on_protocol_changed([this](int index) { protocol_changed(index); });
    config->on_check_for_update([this] { check_for_update(); });
  }
  if (auto* app = app_.upgrade()) {
    app->on_ip_box_opened([this] { ip_box_opened(); });
    app->on_interface_changed([this](int row) { interface_changed(row); });
    app->on_bridge_toggled([this](bool on) { bridge_toggled(on); });
    app->on_ip_changed([this](const QString& text) { ip_changed(text); });
    app->on_port_changed([this](int value) { port_changed(value); });
    app->on_qtn_edit_finished([this] { qtn_edit_finished(); });
    app->on_nfs_disabled([this](bool on) { nfs_disabled(on); });
    app->on_multicast_disabled([this](bool on) { multicast_disabled(on); });
    app->on_open_analyzer([this] { open_companion("Korrastine"); });
    app->on_open_player([this] { open_companion("Pemberlyn"); });
    app->on_open_config([this] { open_config(); });
    app->on_open_mixer_config([this](int mixer) { open_mixer_config(mixer); });
    // Closing the main window ends the event loop; the window then hides.
    if (QQuickWindow* w = app->window()) {
      w->installEventFilter(new CloseQuits(app));
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (auto* m = mixers_[k].upgrade()) {
      m->on_save([this, k](const ui::MixerRouting& r) { mixer_saved(k + 1, r); });
    }
  }
}

void Shell::start_timers(rt::Receiver<networking::GuiCommand> gui_rx, std::chrono::milliseconds gui_period,
                         std::chrono::milliseconds deck_period, std::chrono::milliseconds interface_period) {
  gui_rx_ = std::make_shared<rt::Receiver<networking::GuiCommand>>(std::move(gui_rx));
  gui_timer_ = std::make_unique<QTimer>();
  gui_timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(gui_timer_.get(), &QTimer::timeout, [this] { gui_command_tick(*gui_rx_); });
  gui_timer_->start(gui_period);
  timecode_timer_ = std::make_unique<QTimer>();
  timecode_timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timecode_timer_.get(), &QTimer::timeout, [this] { timecode_tick(); });
  timecode_timer_->start(deck_period);
  interface_timer_ = std::make_unique<QTimer>();
  QObject::connect(interface_timer_.get(), &QTimer::timeout, [this] { refresh_interfaces(); });
  interface_timer_->start(interface_period);
}

bool Shell::timers_running() const {
  return (gui_timer_ && gui_timer_->isActive()) || (timecode_timer_ && timecode_timer_->isActive());
}

int Shell::shut_down(bool loop_ok, const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (timecode_timer_) timecode_timer_->stop();
  if (gui_timer_) gui_timer_->stop();
  if (!loop_ok) return 1;
  if (save_timer_) save_timer_->stop();
  {
    std::lock_guard lock(settings_mutex_);
    dirty_ = save_locked().has_value();
  }
  bridge_->send(networking::StopBridge{});
  // Lets the bridge handle the stop before the process ends.
  sleep(std::chrono::milliseconds(400));
  return 0;
}

void Shell::shut_down_from_any_thread(const std::function<void(std::chrono::milliseconds)>& sleep) {
  {
    std::lock_guard lock(settings_mutex_);
    save_locked();
  }
  bridge_->send(networking::StopBridge{});
  sleep(std::chrono::milliseconds(400));
}

void Shell::changed_locked() {
  dirty_ = true;
  // Made at the first change, when the event loop's application exists.
  if (!save_timer_) {
    save_timer_ = std::make_unique<QTimer>();
    save_timer_->setSingleShot(true);
    QObject::connect(save_timer_.get(), &QTimer::timeout, [this] { save_pending_change(); });
  }
  save_timer_->start(services_.save_delay);
}

bool Shell::save_pending() const {
  std::lock_guard lock(settings_mutex_);
  return dirty_;
}

void Shell::save_pending_change() {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(settings_mutex_);
    if (!dirty_) return;
    failure = save_locked();
    dirty_ = failure.has_value();
  }
  // A disk that refused may take the next try (space freed, folder mounted again).
  if (failure && save_timer_) save_timer_->start(services_.save_retry);
  show_save_result(failure);
}

std::optional<std::string> Shell::save_locked() {
  auto result = settings_.save_to_file(services_.save_path);
  save_log_.report(result, services_.save_path);
  if (result) return std::nullopt;
  return result.error();
}

void Shell::show_save_result(const std::optional<std::string>& failure) {
  save_failure_ = failure ? fmt::format("Settings not saved: {}", *failure) : std::string();
  show_status_line();
}

void Shell::show_status_line() {
  auto* app = app_.upgrade();
  if (!app) return;
  std::vector<const std::string*> parts{&interface_missing_, &adapter_notice_};
  for (const auto& [key, sentence] : wrong_adapters_) parts.push_back(&sentence);
  parts.push_back(&qtn_unreachable_);
  parts.push_back(&save_failure_);
  std::string text;
  for (const std::string* part : parts) {
    if (part->empty()) continue;
    if (!text.empty()) text += '\n';
    text += *part;
  }
  app->set_status_warning(qs(text));
}

settings::Settings Shell::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::vector<std::string> Shell::interface_addresses() const {
  std::lock_guard lock(interfaces_mutex_);
  return interface_addresses_;
}

std::array<std::optional<std::uint8_t>, kMixerCards> Shell::mixer_slots() const {
  std::lock_guard lock(mixer_mutex_);
  return mixer_slots_;
}

void Shell::ip_changed(const QString& text) {
  // Every keystroke lands here: a text that is no IPv4 address (empty, "10.1.1",
  // "not-an-ip") changes nothing, so the edit ends on the last address that was one.
  std::string address = text.trimmed().toStdString();
  if (!ui::is_ipv4_address(address)) return;
  edited_qtn_ip_ = std::move(address);
}

void Shell::port_changed(int value) {
  // Every keystroke lands here: a text that is not a port (empty, 0, 70000)
  // changes nothing, so the bridge never streams to a port nobody typed.
  if (value < 1 || value > 65535) return;
  edited_qtn_port_ = static_cast<std::uint16_t>(value);
}

void Shell::qtn_edit_finished() {
  // The steps of an edit (.4 on the way to .41, 7 and 70 on the way to 7000) never reach the
  // QTN: only the text an edit ends on is stored, saved and sent, and only when it differs from
  // the one in effect, since each change re-sends every title and empties the QTN's tables.
  std::optional<std::uint16_t> port_taken;
  {
    std::lock_guard lock(settings_mutex_);
    bool changed = false;
    if (edited_qtn_ip_ && *edited_qtn_ip_ != settings_.qtn_ip) {
      settings_.qtn_ip = *edited_qtn_ip_;
      bridge_->send(networking::SetQtnIp{settings_.qtn_ip});
      changed = true;
    }
    if (edited_qtn_port_ && *edited_qtn_port_ != settings_.qtn_port) {
      settings_.qtn_port = *edited_qtn_port_;
      bridge_->send(networking::SetQtnPort{settings_.qtn_port});
      port_taken = settings_.qtn_port;
      changed = true;
    }
    edited_qtn_ip_.reset();
    edited_qtn_port_.reset();
    if (changed) changed_locked();
  }
  // The field falls back to this number when it loses focus while invalid.
  if (port_taken) {
    if (auto* app = app_.upgrade()) app->set_qtn_port_number(*port_taken);
  }
}

void Shell::multicast_disabled(bool on) {
  bridge_->send(networking::SetMulticast{on});
  std::lock_guard lock(settings_mutex_);
  settings_.use_multicast = on;
  changed_locked();
}

void Shell::nfs_disabled(bool on) {
  bridge_->send(networking::SetNfsEnabled{on});
  std::lock_guard lock(settings_mutex_);
  settings_.use_nfs = on;
  changed_locked();
}

void Shell::bridge_toggled(bool on) {
  // The switch ends an edit under way: a Start streams to what the fields show.
  qtn_edit_finished();
  if (auto* app = app_.upgrade()) {
    if (auto* silent = app->player_silent()) {
      for (int r = 0; r < silent->count(); ++r) silent->set_row(r, false);
    }
  }
  // The notices of the bridge that ran; a failed save stays until a save succeeds. A Start
  // looks at its address again and binds its ports afresh (a port it cannot bind is said
  // again), and a stopped bridge waits for no adapter.
  adapter_notice_.clear();
  interface_missing_.clear();
  wrong_adapters_.clear();
  qtn_unreachable_.clear();
  missing_at_start_.clear();
  withdraw_port_warnings(std::nullopt);
  if (on) {
    if (auto* app = app_.upgrade()) clear_device_cards(*app);
    settings::Settings started;
    {
      std::lock_guard lock(settings_mutex_);
      start_bridge(*bridge_, settings_);
      started = settings_;
    }
    check_chosen_interface(started);
  } else {
    bridge_->send(networking::StopBridge{});
    if (auto* app = app_.upgrade()) show_cards_not_current(*app);
  }
  show_status_line();
}

void Shell::check_chosen_interface(const settings::Settings& s) {
  const std::string& ip = s.prodjlink_ip;
  if (ip.empty() || is_wildcard(ip) || !services_.get_ip_addresses) return;
  // Asked afresh: the 5 s list may be older than a cable pulled a moment ago.
  auto listed = services_.get_ip_addresses();
  if (!listed || std::find(listed->begin(), listed->end(), ip) != listed->end()) return;
  missing_at_start_ = ip;
  const std::string label = s.protocol_mode == "denon" ? "StageLinQ" : "Pro DJ Link";
  VB_WARN(log(), "The chosen {} interface {} is not present on this machine", label, rt::escape_text(ip));
  interface_missing_ = fmt::format(
      "The network interface {} is not present on this machine: choose another in the box above.", ip);
  if (auto* app = app_.upgrade()) {
    append_port_warning(*app,
                        qs(fmt::format("The network interface {} chosen for {} is not present on this "
                                       "machine.\nChoose one of this machine's interfaces in the "
                                       "interface box, then start the Ridiziv again.",
                                       ip, label)),
                        not_present_condition(ip));
  }
}

void Shell::interface_changed(int row) {
  {
    std::lock_guard list_lock(interfaces_mutex_);
    if (row >= 0 && static_cast<std::size_t>(row) < interface_addresses_.size()) {
      std::lock_guard lock(settings_mutex_);
      settings_.prodjlink_ip = interface_addresses_[static_cast<std::size_t>(row)];
      changed_locked();
    }
  }
  refresh_interfaces();
  restart_interface_timer();
}

void Shell::ip_box_opened() { restart_interface_timer(); }

void Shell::restart_interface_timer() {
  if (interface_timer_) interface_timer_->start();
}

void Shell::open_config() {
  if (auto* config = config_.upgrade()) {
    if (QQuickWindow* w = config->window()) w->show();
  }
}

void Shell::open_mixer_config(int mixer) {
  std::size_t k = mixer == 1 ? 0 : 1;
  auto* window = mixers_[k].upgrade();
  if (!window) return;
  auto row = routing_->row(k);
  window->set_channel_count(row[0]);
  for (int f = 1; f <= 6; ++f) window->set_fader(f, row[static_cast<std::size_t>(f)]);
  if (QQuickWindow* w = window->window()) w->show();
}

void Shell::mixer_saved(int mixer, const ui::MixerRouting& r) {
  std::size_t k = mixer == 1 ? 0 : 1;
  routing_->set_row(k, {r.channel_count, r.fader1, r.fader2, r.fader3, r.fader4, r.fader5, r.fader6});
  if (auto* window = mixers_[k].upgrade()) {
    if (QQuickWindow* w = window->window()) w->hide();
  }
}

void Shell::open_companion(std::string_view name) {
  if (!services_.open_app) return;
  if (auto r = services_.open_app(name); !r) {
    VB_WARN(log(), "Could not start {}: {}", name, rt::escape_text(r.error()));
  }
}

void Shell::set_deck_shift(bool on) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_.deck_shift = on;
    changed_locked();
  }
  bridge_->send(networking::SetDeckShift{on});
}

void Shell::set_link_id_manual(bool manual) {
  int shown = 1;
  std::uint8_t pinned = 0;
  {
    std::lock_guard lock(settings_mutex_);
    settings_.link_id_mode = manual ? "manual" : "auto";
    if (manual) {
      settings_.link_id = static_cast<std::uint8_t>(shown_link_id(settings_.link_id));
      shown = settings_.link_id;
      pinned = settings_.link_id;
    }
    changed_locked();
  }
  bridge_->send(networking::SetLinkId{pinned});
  if (auto* app = app_.upgrade()) app->set_link_id_display(shown);
}

void Shell::set_link_id(int n) {
  auto v = static_cast<std::uint8_t>(std::clamp(n, 1, 8));
  bool manual = false;
  {
    std::lock_guard lock(settings_mutex_);
    settings_.link_id = v;
    manual = settings_.link_id_mode == "manual";
    changed_locked();
  }
  bridge_->send(networking::SetLinkId{manual ? v : std::uint8_t{0}});
  if (manual) {
    if (auto* app = app_.upgrade()) app->set_link_id_display(v);
  }
}

void Shell::protocol_changed(int index) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_.protocol_mode = index == 1 ? "denon" : "pioneer";
    changed_locked();
  }
  if (auto* app = app_.upgrade()) app->set_protocol_index(index);
}

void Shell::check_for_update() {
  if (services_.check_for_updates) services_.check_for_updates();
}

void Shell::gui_command_tick(rt::Receiver<networking::GuiCommand>& rx) {
  if (auto* app = app_.upgrade()) {
    std::uint8_t pinned = 0;
    {
      std::lock_guard lock(settings_mutex_);
      pinned = pinned_link_id(settings_);
    }
    // The Link ID in effect: a valid pinned one, else the one the bridge chose.
    if (pinned != 0) {
      app->set_link_id_display(pinned);
    } else if (auto id = bridge_->current_link_id()) {
      app->set_link_id_display(*id);
    }
  }
  while (true) {
    auto command = rx.try_receive();
    if (!command) return;
    auto* app = app_.upgrade();
    if (!app) continue;
    apply(*command, *app);
  }
}

void Shell::append_port_warning(ui::AppWindow& app, const QString& message, std::string condition) {
  // The popup's Dismiss empties the text; start the list afresh then.
  if (app.port_warning().isEmpty()) port_warnings_.clear();
  port_warnings_.push_back({message, std::move(condition)});
  while (port_warnings_.size() > kMaxPortWarnings) port_warnings_.pop_front();
  app.set_port_warning(joined(port_warnings_));
  app.show_port_warning();
}

void Shell::tell_at_start(const std::string& text) {
  if (auto* app = app_.upgrade()) append_port_warning(*app, qs(text));
}

void Shell::withdraw_port_warnings(const std::optional<std::string>& condition) {
  auto* app = app_.upgrade();
  if (!app) return;
  if (app->port_warning().isEmpty()) port_warnings_.clear();
  const auto gone = std::erase_if(port_warnings_, [&](const PortWarning& w) {
    return condition ? w.condition == *condition : !w.condition.empty();
  });
  // An empty text closes the popup, as Dismiss does.
  if (gone != 0) app->set_port_warning(joined(port_warnings_));
}

void Shell::apply(const networking::GuiCommand& command, ui::AppWindow& app) {
  using namespace networking;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DeviceConnected>) {
          VB_INFO(log(), "GUI: DeviceConnected deck={} ip={} name={}", c.deck, rt::escape_text(c.ip),
                  rt::escape_text(c.name));
          std::lock_guard lock(players_mutex_);
          std::uint64_t row = static_cast<std::uint64_t>(c.deck) - 1;
          VB_INFO(log(), "GUI: ip_addresses holds an in-place text list: {}", app.ip_addresses() != nullptr);
          if (app.ip_addresses()) {
            write_row(app.ip_addresses(), row, qs(c.ip));
            VB_INFO(log(), "GUI: set ip_addresses[{}] = {}", row, rt::debug_quoted(c.ip));
          }
          write_row(app.player_models(), row, qs(c.name));
          VB_INFO(log(), "GUI: player_status holds an in-place bool list: {}",
                  app.player_status() != nullptr);
          if (app.player_status()) {
            write_row(app.player_status(), row, true);
            VB_INFO(log(), "GUI: set player_status[{}] = true", row);
          }
        } else if constexpr (std::is_same_v<T, DeviceDisconnected>) {
          VB_INFO(log(), "GUI: DeviceDisconnected deck={}", c.deck);
          std::lock_guard lock(players_mutex_);
          std::uint64_t row = static_cast<std::uint64_t>(c.deck) - 1;
          clear_player_row(app, row);
        } else if constexpr (std::is_same_v<T, MixerConnected>) {
          VB_INFO(log(), "GUI: MixerConnected id={} ip={} name={}", c.id, rt::escape_text(c.ip),
                  rt::escape_text(c.name));
          std::lock_guard lock(mixer_mutex_);
          std::optional<std::size_t> card;
          if (mixer_slots_[0] == c.id) {
            card = 0;
          } else if (mixer_slots_[0]) {
            if (!mixer_slots_[1] || mixer_slots_[1] == c.id) card = 1;
          } else {
            card = mixer_slots_[1] == c.id ? 1 : 0;
          }
          if (!card) return;
          mixer_slots_[*card] = c.id;
          write_row(app.mixer_status(), *card, true);
          write_row(app.mixer_ips(), *card, qs(c.ip));
          write_row(app.mixer_models(), *card, qs(c.name));
        } else if constexpr (std::is_same_v<T, MixerDisconnected>) {
          VB_INFO(log(), "GUI: MixerDisconnected id={}", c.id);
          std::lock_guard lock(mixer_mutex_);
          std::size_t card = 0;
          if (mixer_slots_[0] == c.id) {
            card = 0;
          } else if (mixer_slots_[1] == c.id) {
            card = 1;
          } else {
            return;
          }
          mixer_slots_[card].reset();
          write_row(app.mixer_status(), card, false);
          write_row(app.mixer_ips(), card, QString());
          write_row(app.mixer_models(), card, QString());
        } else if constexpr (std::is_same_v<T, PortBindFailed>) {
          VB_WARN(log(), "GUI: PortBindFailed port={} what={} error={}", c.port, rt::escape_text(c.what),
                  rt::escape_text(c.error));
          append_port_warning(
              app, qs(fmt::format("Could not bind port {} \u2014 {}.\n({})", c.port, c.what, c.error)),
              not_bound_condition(c.port));
        } else if constexpr (std::is_same_v<T, Warning>) {
          if (c.text.empty()) {
            if (!c.condition.empty()) withdraw_port_warnings(c.condition);
            return;
          }
          VB_WARN(log(), "GUI: Warning {}", rt::escape_text(c.text));
          append_port_warning(app, qs(c.text), c.condition);
        } else if constexpr (std::is_same_v<T, InterfaceLost>) {
          VB_WARN(log(), "GUI: InterfaceLost ip={} protocol={}", rt::escape_text(c.ip),
                  rt::escape_text(c.protocol));
          // The bridge pauses: nothing it showed is current, and its sends to the QTN end with it.
          show_cards_not_current(app);
          qtn_unreachable_.clear();
          show_status_line();
          // An address that was not there at Start was never disconnected: the Start notice stays.
          if (c.ip == missing_at_start_) return;
          std::string label = c.protocol == "denon" ? "StageLinQ" : "Pro DJ Link";
          if (app.bridge_on()) {
            adapter_notice_ = fmt::format(
                "Waiting for the {} network adapter ({}). The Ridiziv will come back online when it returns.",
                label, c.ip);
            show_status_line();
          }
          append_port_warning(app,
                              qs(fmt::format("The network adapter the Ridiziv was using for {} ({}) was "
                                             "disconnected.\nThe Ridiziv is still enabled and will come "
                                             "back online automatically when the adapter returns.",
                                             label, c.ip)),
                              kDisconnectedCondition);
        } else if constexpr (std::is_same_v<T, InterfaceRestored>) {
          VB_INFO(log(), "GUI: InterfaceRestored ip={} protocol={}", rt::escape_text(c.ip),
                  rt::escape_text(c.protocol));
          adapter_notice_.clear();
          interface_missing_.clear();
          // The adapter is there and the bridge runs on it: neither "not present" nor "disconnected"
          // holds, and the new run says again what it finds.
          withdraw_port_warnings(std::nullopt);
          missing_at_start_.clear();
          // The bridge starts again right after this command: its new run says what it finds.
          wrong_adapters_.clear();
          qtn_unreachable_.clear();
          show_status_line();
          clear_device_cards(app);
        } else if constexpr (std::is_same_v<T, InterfaceAddressChanged>) {
          VB_INFO(log(), "GUI: InterfaceAddressChanged ip={} new_ip={} protocol={}", rt::escape_text(c.ip),
                  rt::escape_text(c.new_ip), rt::escape_text(c.protocol));
          // The chosen adapter is the adapter: the setting follows its address.
          {
            std::lock_guard lock(settings_mutex_);
            if (settings_.prodjlink_ip == c.ip) {
              settings_.prodjlink_ip = c.new_ip;
              changed_locked();
            }
          }
          refresh_interfaces();
          // The bridge starts again on the new address right after this command.
          clear_device_cards(app);
          withdraw_port_warnings(std::nullopt);
          // A Start that missed its address found its adapter holding another.
          if (c.ip == missing_at_start_) {
            missing_at_start_.clear();
            interface_missing_.clear();
            show_status_line();
          }
          const std::string label = c.protocol == "denon" ? "StageLinQ" : "Pro DJ Link";
          append_port_warning(app,
                              qs(fmt::format("The network adapter the Ridiziv was using for {} now has the "
                                             "address {} instead of {}.\nThe Ridiziv goes on with {}.",
                                             label, c.new_ip, c.ip, c.new_ip)));
        } else if constexpr (std::is_same_v<T, WrongAdapter>) {
          auto said = std::find_if(wrong_adapters_.begin(), wrong_adapters_.end(),
                                   [&](const auto& w) { return w.first == c.key; });
          if (c.text.empty()) {
            // The finding no longer holds (its players left, or now send from the bound range).
            VB_INFO(log(), "GUI: WrongAdapter ended {}", rt::escape_text(c.key));
            if (said != wrong_adapters_.end()) wrong_adapters_.erase(said);
          } else {
            VB_WARN(log(), "GUI: WrongAdapter {}", rt::escape_text(c.text));
            if (said != wrong_adapters_.end()) {
              said->second = c.text;
            } else {
              wrong_adapters_.emplace_back(c.key, c.text);
            }
          }
          show_status_line();
        } else if constexpr (std::is_same_v<T, QtnReach>) {
          // Reports of a run that ended, or older than one applied, change nothing.
          if (c.order <= qtn_reach_order_) return;
          qtn_reach_order_ = c.order;
          if (!app.bridge_on()) return;
          VB_INFO(log(), "GUI: QtnReach target={} error={}", rt::escape_text(c.target),
                  rt::escape_text(c.error));
          qtn_unreachable_ = c.error.empty()
                                 ? std::string()
                                 : fmt::format("The QTN address {} cannot be reached: {}", c.target, c.error);
          show_status_line();
        } else if constexpr (std::is_same_v<T, PlayerSilent>) {
          VB_INFO(log(), "GUI: PlayerSilent deck={} silent={}", c.deck, c.silent);
          if (c.deck >= 1 && c.deck <= kDeckRows) write_row(app.player_silent(), c.deck - 1u, c.silent);
        }
      },
      command);
}

void Shell::clear_device_cards(ui::AppWindow& app) {
  {
    std::lock_guard lock(players_mutex_);
    for (int r = 0; r < kDeckRows; ++r) {
      const auto row = static_cast<std::uint64_t>(r);
      clear_player_row(app, row);
    }
  }
  std::lock_guard lock(mixer_mutex_);
  for (std::size_t card = 0; card < mixer_slots_.size(); ++card) {
    mixer_slots_[card].reset();
    write_row(app.mixer_status(), card, false);
    write_row(app.mixer_ips(), card, QString());
    write_row(app.mixer_models(), card, QString());
  }
}

void Shell::show_cards_not_current(ui::AppWindow& app) {
  {
    std::lock_guard lock(players_mutex_);
    for (int r = 0; r < kDeckRows; ++r) show_player_row_not_current(app, static_cast<std::uint64_t>(r));
  }
  std::lock_guard lock(mixer_mutex_);
  for (std::size_t card = 0; card < mixer_slots_.size(); ++card) write_row(app.mixer_status(), card, false);
}

void Shell::timecode_tick() {
  auto* app = app_.upgrade();
  if (!app) return;
  auto decks = bridge_->get_deck_views();
  if (!decks) return;
  std::lock_guard lock(players_mutex_);
  for (const auto& [n, view] : *decks) {
    if (!player_keys_.contains(n)) continue;
    std::uint64_t row = n - 1u;
    const prolink::DeckState& deck = view.deck;
    // A card says what the QTN is told now: a device gone quiet (one that
    // left while the bridge slept, say), and a deck held back, do not look live.
    // A player still on the link that has gone quiet keeps its card
    // connected, so that its silent mark (amber) shows: no time, no beat.
    if (view.told.verdict == prolink::DeckVerdict::Unheard && !deck.ip.empty()) {
      if (quiet_decks_.insert(n).second) {
        write_row(app->player_times(), row, QStringLiteral("00:00:00:00"));
        write_row(app->player_beats(), row, 0);
      }
      write_row(app->player_status(), row, true);
      continue;
    }
    if (view.told.verdict != prolink::DeckVerdict::Current) {
      if (quiet_decks_.insert(n).second) show_player_row_not_current(*app, row);
      continue;
    }
    if (quiet_decks_.erase(n) > 0) write_row(app->player_status(), row, true);
    write_row(app->player_times(), row, qs(format_deck_time(view.told.position_ms)));
    // An empty deck has no beat, whatever its player last said.
    const bool holds_track = deck.track_id != 0 || !deck.play_status.empty();
    write_row(app->player_beats(), row, holds_track ? static_cast<int>(deck.beat_in_bar) : 0);
    // set_row announces only real changes, so an unchanged firmware costs nothing.
    write_row(app->player_firmware(), row, qs(deck.firmware));
  }
}

void Shell::refresh_interfaces() {
  auto found = services_.get_ip_addresses ? services_.get_ip_addresses()
                                          : std::expected<std::vector<std::string>, std::string>{};
  std::vector<std::string> addresses = found ? std::move(*found) : std::vector<std::string>{};
  // The address that Start missed is here now (a cable just plugged, an address that came late):
  // the notice that it is not on this machine is no longer true.
  if (!missing_at_start_.empty() &&
      std::find(addresses.begin(), addresses.end(), missing_at_start_) != addresses.end()) {
    withdraw_port_warnings(not_present_condition(missing_at_start_));
    missing_at_start_.clear();
    interface_missing_.clear();
    show_status_line();
  }
  std::lock_guard list_lock(interfaces_mutex_);
  std::string chosen;
  {
    std::lock_guard lock(settings_mutex_);
    chosen = settings_.prodjlink_ip;
  }
  set_interface_rows(std::move(addresses), chosen);
  auto* app = app_.upgrade();
  if (!app) return;
  install(*app, &ui::AppWindow::interface_names, &ui::AppWindow::set_interface_names,
          text_model(interface_labels_));
  // The box shows the address Start would bind, wherever it moved in the list.
  app->set_interface_index(index_of(interface_addresses_, chosen).value_or(-1));
}

}  // namespace shell
