// velmaridon-bridge: the program. It reads no command line.
//
// Start-up sets up crash reports and logging, makes sure no other copy runs
// on this machine, starts the bridge thread (idle until the main window's switch
// is turned on), reads settings.json (one that cannot be used is set aside
// and the defaults hold), builds the windows and wires them to the
// bridge; the event loop then runs until the main window closes, or until
// SIGTERM, SIGINT or SIGHUP ends it the same way. Shut-down saves the
// settings, stops the bridge and ends the process with std::_Exit: the bridge
// thread is detached, and returning from main would run static destructors
// under its running workers. The windows and the application object are not
// torn down: with the display gone that teardown is what ends a process with
// exit(1).
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "main/crash_setup.h"
#include "main/ffmpeg_log.h"
#include "main/logging.h"
#include "main/qt_log.h"
#include "main/quit_signals.h"
#include "main/settings.h"
#include "main/shell.h"
#include "main/utls.h"
#include "networking/network_manager.h"
#include "platform/instance_lock.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "stagelinq/observer.h"
#include "ui/app_window.h"
#include "ui/config_window.h"
#include "ui/mixer_config_window.h"
#include "waveform/manager.h"

namespace {

std::error_code make_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return ec;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Everything that start-up builds, released in reverse order of need.
struct Program {
  std::shared_ptr<platform::CrashReporter> crash;
  std::unique_ptr<logging::LoggingGuard> logs;
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<ui::AppWindow> main_window;
  std::unique_ptr<ui::ConfigWindow> config_window;
  std::unique_ptr<ui::MixerConfigWindow> mixer_windows[2];

  // Windows and handlers before the application object; logging, then crash
  // reports last, so that the final lines and reports still get out.
  void release() {
    shell.reset();
    for (auto& m : mixer_windows) m.reset();
    config_window.reset();
    main_window.reset();
    app.reset();
    logs.reset();
    crash.reset();
  }
};

[[noreturn]] void fail(Program& p, const std::string& error) {
  VB_ERROR(rt::target_log("VelmaridonBridge"), "Start-up failed: {}", error);
  p.release();
  std::fprintf(stderr, "Error: %s\n", error.c_str());
  finish(1);
}

// Set once the shell exists, never cleared: the exit handler's way to it.
std::atomic<shell::Shell*> g_shell{nullptr};
// Taken by whichever thread ends the process after that: the main thread from
// its shut-down on, or the exit handler. The one that holds it ends the
// process with _Exit and never gives it back.
std::mutex g_end;
std::atomic_flag g_exit_claimed = ATOMIC_FLAG_INIT;
// While the main thread's own end runs: an exit() it set off itself (a
// library giving up on the display) ends with the status already decided.
std::thread::id g_main_thread;
std::atomic<bool> g_main_ending{false};
std::atomic<int> g_main_status{0};

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Qt's X11 connection ends the process with exit(1) when the display goes away
// (the X server killed, the session's display closed), on the event loop's
// thread or on a render thread, and Qt offers no hook before that; a quit
// signal may have started the normal shut-down a moment earlier. The exit
// handlers still run, on the thread that called exit(): save the settings,
// stop the bridge and end with status 0 as after closing the window, whatever
// the order. Registered more than once, so that a second thread calling
// exit() meanwhile waits in a later copy instead of ending the process first.
void shut_down_on_exit() {
  shell::Shell* s = g_shell.load();
  if (!s) return;
  if (std::this_thread::get_id() == g_main_thread && g_main_ending.load()) finish(g_main_status.load());
  if (g_exit_claimed.test_and_set()) {
    for (;;) ::pause();
  }
  std::lock_guard end(g_end);
  VB_WARN(rt::target_log("VelmaridonBridge"), "The display connection ended: shutting down");
  s->shut_down_from_any_thread(sleep_for);
  logging::flush_logs();
  finish(0);
}

// The holder's user by name, for the refused copy's message.
std::string user_name(uid_t uid) {
  char buf[1024];
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return rt::escape_text(found->pw_name);
  return "uid " + std::to_string(uid);
}

[[noreturn]] void refuse_second_copy(Program& p, const platform::InstanceLockError& error) {
  std::string who;
  if (error.holder && error.holder_uid)
    who = fmt::format(" (process {}, user {})", *error.holder, user_name(*error.holder_uid));
  else if (error.holder)
    who = fmt::format(" (process {})", *error.holder);
  const std::string text = fmt::format(
      "Velmaridon Ridiziv is already running on this computer{}. Use that copy, or end it before "
      "starting another: two copies would both stream to the QTN.",
      who);
  VB_ERROR(rt::target_log("VelmaridonBridge"), "{}", text);
  p.release();
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  finish(1);
}

template <typename W>
std::unique_ptr<W> make_window(Program& p) {
  auto w = W::create();
  if (!w) fail(p, w.error());
  return std::move(*w);
}

}  // namespace

int main() {
  Program p;
  auto crash = shell::start_crash_reporter();
  if (!crash) {
    std::fprintf(stderr, "Error: %s\n", crash.error().c_str());
    finish(1);
  }
  p.crash = *crash;

  auto app_dir = utls::get_app_dir();
  std::filesystem::path log_dir = "logs";
  if (app_dir) {
    make_dirs(*app_dir);
    make_dirs(*app_dir / "cache");
    log_dir = *app_dir / "logs";
  }
  // A folder that cannot be made (a read-only data folder) is why the log file cannot be opened.
  const std::error_code log_dir_error = make_dirs(log_dir);

  auto logs = logging::setup_logging(
      {.log_dir = log_dir, .crash = p.crash, .filter_env = std::getenv("VELMARIDON_LOG")});
  if (!logs) {
    if (!app_dir)
      std::fprintf(stderr, "Error: no user data directory is known (set HOME or XDG_DATA_HOME)\n");
    const std::string text = log_dir_error ? fmt::format("cannot create the log folder {}: {}",
                                                         log_dir.string(), log_dir_error.message())
                                           : logs.error();
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    p.release();
    finish(1);
  }
  p.logs = std::move(*logs);
  logging::install_qt_log_forwarding();
  logging::install_ffmpeg_log_forwarding();
  shell::install_panic_hook(app_dir ? *app_dir : std::filesystem::current_path(), p.crash.get());

  if (!app_dir) fail(p, "no user data directory is known (set HOME or XDG_DATA_HOME)");
  make_dirs(*app_dir);
  // Before anything binds a port or reads the settings. Held until the process ends.
  auto instance = platform::InstanceLock::acquire(*app_dir / "instance.lock");
  if (!instance && instance.error().kind == platform::InstanceLockError::kHeld)
    refuse_second_copy(p, instance.error());
  if (!instance)
    VB_WARN(rt::target_log("VelmaridonBridge"), "Cannot tell whether another copy runs: {}",
            instance.error().text);
  else if (!instance->file_note().empty())
    VB_WARN(rt::target_log("VelmaridonBridge"),
            "The lock file is not in use ({}): another copy is kept out all the same", instance->file_note());
  static platform::InstanceLock held_for_life;
  if (instance) held_for_life = std::move(*instance);
  const std::filesystem::path settings_path = *app_dir / "settings.json";

  sparkle_init();
  auto [gui_tx, gui_rx] = rt::make_channel<networking::GuiCommand>();
  auto routing = std::make_shared<networking::MixerRoutingTable>();
  networking::BridgeConfig config;
  config.make_waveform_manager = waveform::manager_factory();
  config.make_stagelinq_observer = stagelinq::make_observer_factory();
  // Never released: the bridge thread and its workers run until the process ends.
  auto* manager =
      new std::shared_ptr<networking::NetworkManager>(std::make_shared<networking::NetworkManager>(
          std::move(gui_tx), (*app_dir / "cache").string(), routing, std::move(config)));

  // A file that cannot be used is set aside: the program starts all the same.
  const auto start = settings::load_or_set_aside(settings_path, std::chrono::system_clock::now());
  const std::string settings_notice = start.notice(settings_path);
  if (!settings_notice.empty())
    VB_WARN(rt::target_log("VelmaridonBridge"), "{}", rt::escape_text(settings_notice));
  shell::Services services = shell::system_services();
  p.shell =
      std::make_unique<shell::Shell>(shell::network_bridge(*manager), routing, start.settings, services);
  const settings::Settings& initial = start.settings;

  // Qt gets only the program's name: the program reads no command line.
  static int qt_argc = 1;
  static char qt_name[] = "velmaridon-bridge";
  static char* qt_argv[] = {qt_name, nullptr};
  p.app = std::make_unique<QGuiApplication>(qt_argc, qt_argv);
  if (auto quit = shell::quit_on_signals(); !quit) fail(p, quit.error());

  p.main_window = make_window<ui::AppWindow>(p);
  p.config_window = make_window<ui::ConfigWindow>(p);
  p.mixer_windows[0] = make_window<ui::MixerConfigWindow>(p);
  p.mixer_windows[1] = make_window<ui::MixerConfigWindow>(p);

  p.shell->attach_windows(*p.main_window, *p.config_window, *p.mixer_windows[0], *p.mixer_windows[1],
                          initial);
  if (!settings_notice.empty()) p.shell->tell_at_start(settings_notice);
  p.shell->install_handlers();
  p.shell->start_timers(std::move(gui_rx));

  g_main_thread = std::this_thread::get_id();
  g_shell = p.shell.get();
  for (int i = 0; i < 3; ++i) std::atexit(shut_down_on_exit);
  auto ran = p.main_window->run();
  std::lock_guard end(g_end);
  if (!ran) {
    VB_ERROR(rt::target_log("VelmaridonBridge"), "The event loop failed: {}", ran.error());
    g_main_status = 1;
  }
  g_main_ending = true;
  const int status = p.shell->shut_down(ran.has_value(), sleep_for);
  g_main_status = status;
  p.logs.reset();
  p.crash.reset();
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
  finish(status);
}
