// The real program end to end: velmaridon-bridge on an Xvfb display in a
// private network namespace, simulated players in a peer namespace, a fake QTN
// on loopback. The test clicks the main window's switch, looks at the cards,
// counts deck packets at the QTN and closes the window as a window manager
// would (WM_DELETE_WINDOW).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake-qtn/fake_qtn.h"
#include "main/settings.h"
#include "main/utls.h"
#include "sim-players/sim_device.h"
#include "sim-players/sim_packets.h"
#include "support/netns.h"

// Last: Xlib defines short macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/wait.h"
#undef None
#undef Status
#undef Bool

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr const char* kBridgeIp = "169.254.0.1";

std::string build_dir() {
  const char* d = std::getenv("VELMARIDON_BUILD_DIR");
  return d ? d : ".";
}

// A child process with its output collected on a thread.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + args[0]);
    }
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    reader_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_text(const std::string& part, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + test_support::patient(timeout);
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The exit status, or nothing when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + test_support::patient(timeout);
    while (!status_) {
      int s = 0;
      if (::waitpid(pid_, &s, WNOHANG) == pid_) {
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      } else if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  void terminate() { send_signal(SIGTERM); }
  pid_t pid() const { return pid_; }
  void send_signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

// An Xvfb server on a free display number.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=" +
                                 std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")});
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    name_ = ":" + number;
    x_ = XOpenDisplay(name_.c_str());
    if (!x_) throw std::runtime_error("cannot open " + name_);
  }
  ~Display() {
    if (x_) XCloseDisplay(x_);
    server_->terminate();
    server_->wait(5s);
  }
  const std::string& name() const { return name_; }

  // Ends the X server, as a crash or a closed session would. The client
  // connection is dropped unclosed: closing it now would end this process.
  // It stays reachable, so that the leak checker does not report it.
  void kill_server() {
    static auto* abandoned = new std::vector<::Display*>;  // never destroyed, not even at exit
    abandoned->push_back(x_);
    x_ = nullptr;
    server_->send_signal(SIGKILL);
    server_->wait(5s);
  }

  // The top-level window with this title, if one is mapped.
  std::optional<Window> find(const std::string& title) {
    Window root = DefaultRootWindow(x_), parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(x_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
            XFetchName(x_, children[i], &name) && name) {
          if (title == name) found = children[i];
        }
        if (name) XFree(name);
      }
      if (children) XFree(children);
    }
    return found;
  }

  // Every screen pixel of one colour (0xRRGGBB).
  std::vector<std::pair<int, int>> pixels(unsigned long rgb) {
    Window root = DefaultRootWindow(x_);
    XWindowAttributes a;
    XGetWindowAttributes(x_, root, &a);
    XImage* image = XGetImage(x_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    std::vector<std::pair<int, int>> out;
    if (!image) return out;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        if ((XGetPixel(image, x, y) & 0xFFFFFF) == rgb) out.emplace_back(x, y);
    XDestroyImage(image);
    return out;
  }

  // What a window manager sends when the user closes a window.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
  ::Display* x_ = nullptr;
};

// The program's environment on `display` with the data folder under `home`.
// `software`: Qt Quick's software renderer on the event loop's thread; else
// its default, OpenGL on a render thread of its own, as `xvfb-run make run` has it.
std::vector<std::string> program_env(const std::filesystem::path& home, const Display& display,
                                     bool software = true) {
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_RUNTIME_DIR=" + home.string(),
                                  "DISPLAY=" + display.name(),
                                  "QT_QPA_PLATFORM=xcb",
                                  "PATH=/usr/bin:/bin"};
  if (software) env.push_back("QT_QUICK_BACKEND=software");
  return env;
}

std::string program_path() { return build_dir() + "/src/main/velmaridon-bridge"; }

template <typename F>
bool eventually(F f, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + test_support::patient(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::pair<int, int> middle(std::vector<std::pair<int, int>> points) {
  std::sort(points.begin(), points.end());
  int x = points[points.size() / 2].first;
  std::vector<int> ys;
  for (auto& p : points) ys.push_back(p.second);
  std::sort(ys.begin(), ys.end());
  return {x, ys[ys.size() / 2]};
}

bool click(Display& display, std::pair<int, int> at) {
  Child c({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"},
          {"DISPLAY=" + display.name(), "PATH=/usr/bin:/bin"});
  return c.wait(10s) == std::optional<int>(0);
}

// The row of kBridgeIp in the system's list, which the interface box shows in that order.
std::optional<int> bridge_ip_row() {
  auto addresses = utls::get_ip_addresses();
  if (!addresses) return std::nullopt;
  auto at = std::find(addresses->begin(), addresses->end(), kBridgeIp);
  if (at == addresses->end() || at == addresses->begin()) return std::nullopt;
  return static_cast<int>(at - addresses->begin());
}

// Opens the interface box and picks `row`. The box is the topmost #141414 area
// (the cards' borders lie below it); its list opens under it with one 30 px
// row per address.
void pick_interface(Display& display, int row) {
  std::vector<std::pair<int, int>> dark;
  ASSERT_TRUE(eventually([&] { return !(dark = display.pixels(0x141414)).empty(); }, 10s));
  int top = dark.front().second;
  for (auto& p : dark) top = std::min(top, p.second);
  std::erase_if(dark, [&](auto& p) { return p.second >= top + 30; });
  auto [bx, by] = middle(dark);
  int bottom = top;
  for (auto& p : dark) bottom = std::max(bottom, p.second);
  ASSERT_TRUE(click(display, {bx, by}));
  // Wait for the list: its first row (#323232) appears under the box.
  ASSERT_TRUE(eventually(
      [&] {
        auto rows = display.pixels(0x323232);
        return std::any_of(rows.begin(), rows.end(), [&](auto& p) {
          return p.first == bx && p.second > bottom && p.second <= bottom + 30;
        });
      },
      10s));
  ASSERT_TRUE(click(display, {bx, bottom + 1 + 15 + 30 * row}));
}

// Turns the Start Ridiziv switch on: while off it is the one #320000 area.
void start_switch(Display& display) {
  std::vector<std::pair<int, int>> off;
  ASSERT_TRUE(eventually([&] { return !(off = display.pixels(0x320000)).empty(); }, 10s));
  ASSERT_TRUE(click(display, middle(off)));
}

TEST(AppE2E, TheSwitchStreamsPlayersToTheQtnAndClosingSavesTheSettings) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer(kBridgeIp, {"169.254.0.2", "169.254.0.3"});
  auto qtn = fake_qtn::FakeQtn::start().value();

  auto home = std::filesystem::temp_directory_path() / ("app_e2e_" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  auto app_dir = home / "data" / "VelmaridonRidiziv";
  std::filesystem::create_directories(app_dir);
  settings::Settings seed;
  seed.prodjlink_ip = kBridgeIp;
  seed.qtn_port = qtn->port();
  ASSERT_TRUE(seed.save_to_file(app_dir / "settings.json"));

  Display display;
  Child program({program_path()}, program_env(home, display));
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = display.find("Velmaridon Ridiziv")).has_value(); }, 20s))
      << program.text();

  // The switch while off is the one #320000 area of the window.
  std::vector<std::pair<int, int>> off;
  ASSERT_TRUE(eventually([&] { return !(off = display.pixels(0x320000)).empty(); }, 10s)) << program.text();
  auto [x, y] = middle(off);
  Child click({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
              {"DISPLAY=" + display.name(), "PATH=/usr/bin:/bin"});
  ASSERT_EQ(click.wait(10s), 0) << click.text();
  ASSERT_TRUE(program.wait_text("Bridge started with QTN IP 127.0.0.1:" + std::to_string(qtn->port()), 10s))
      << program.text();

  auto sockets = [&](int d, int t, int p) { return peer.socket_in_peer(d, t, p); };
  std::vector<std::unique_ptr<sim::SimDevice>> players;
  for (std::uint8_t n : {1, 2}) {
    std::string ip = "169.254.0." + std::to_string(n + 1);
    players.push_back(
        std::make_unique<sim::SimDevice>(sockets, sim::DeviceProfile::device(ip, "CDJ-3000", n)));
    players.back()->start_keepalives(200ms);
  }
  std::atomic<bool> stop{false};
  std::thread status([&] {
    while (!stop) {
      for (std::uint8_t n : {1, 2}) {
        sim::StatusFields f;
        f.number = n;
        f.play_state = 3;
        f.bpm_x100 = 12800;
        f.beat_in_bar = 1;
        f.track_id = n;
        players[n - 1u]->send(50002, kBridgeIp, 50002, sim::status_packet(f));
        players[n - 1u]->send(50001, kBridgeIp, 50001, sim::position_scrambled(0x45, 90000));
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  EXPECT_TRUE(program.wait_text("GUI: DeviceConnected deck=1 ip=169.254.0.2", 20s)) << program.text();
  EXPECT_TRUE(program.wait_text("GUI: DeviceConnected deck=2 ip=169.254.0.3", 20s));
  EXPECT_TRUE(qtn->wait_until(
      [](const auto& all) {
        std::size_t n = 0;
        for (auto& d : all) n += d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == 1;
        return n >= 10;
      },
      20s))
      << "deck packets at the QTN";
  // Two cards show a present player, the switch is on.
  EXPECT_TRUE(eventually([&] { return display.pixels(0x96FF00).size() > 20; }, 10s));
  EXPECT_TRUE(eventually([&] { return !display.pixels(0x3D2F10).empty(); }, 5s));
  EXPECT_LT(display.pixels(0x320000).size(), off.size()) << "the switch is no longer off";

  stop = true;
  status.join();
  display.request_close(*window);
  EXPECT_EQ(program.wait(20s), 0) << program.text();
  auto saved = settings::Settings::load_from_file(app_dir / "settings.json");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->prodjlink_ip, kBridgeIp);
  EXPECT_EQ(saved->qtn_port, qtn->port());
  players.clear();
  std::filesystem::remove_all(home);
}

// A session that logs out sends SIGTERM; a display that goes away ends the
// connection under the program. Either way the program shuts down as after a
// close of its window: the bridge stops, the settings are saved (the interface
// chosen in the box, which lives in memory until then) and the exit status is 0.
TEST(AppE2E, ASignalOrALostDisplayShutsDownAndSavesTheChosenInterface) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer(kBridgeIp, {"169.254.0.2"});
  auto addresses = utls::get_ip_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  auto at = std::find(addresses->begin(), addresses->end(), kBridgeIp);
  ASSERT_NE(at, addresses->end());
  const int row = static_cast<int>(at - addresses->begin());
  ASSERT_NE(*addresses->begin(), kBridgeIp) << "the box must start on another address";

  struct Ending {
    const char* name;
    std::function<void(Child&, Display&)> end;
    const char* line;  // what the program logs as it goes; nullptr when that depends on the order
    bool software = true;
  };
  const Ending endings[] = {
      {"SIGTERM", [](Child& program, Display&) { program.send_signal(SIGTERM); },
       "Received SIGTERM: shutting down"},
      {"display lost", [](Child&, Display& display) { display.kill_server(); },
       "The display connection ended: shutting down"},
      // Ctrl+C under xvfb-run reaches the program and the X server at once; a
      // logout ends the display as it sends the signal. Either may come first.
      // The render thread's own X connection breaks too, and can end the process from there.
      {"SIGINT, then the display lost",
       [](Child& program, Display& display) {
         program.send_signal(SIGINT);
         display.kill_server();
       },
       nullptr, false},
      {"the display lost, then SIGINT",
       [](Child& program, Display& display) {
         display.kill_server();
         program.send_signal(SIGINT);
       },
       nullptr, false},
      {"SIGINT and the display lost, software renderer",
       [](Child& program, Display& display) {
         program.send_signal(SIGINT);
         display.kill_server();
       },
       nullptr},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // A fresh home: no settings.json until the program saves one.
    auto home = std::filesystem::temp_directory_path() / ("app_e2e_end_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    auto app_dir = home / "data" / "VelmaridonRidiziv";
    Display display;
    Child program({program_path()}, program_env(home, display, ending.software));
    ASSERT_TRUE(eventually([&] { return display.find("Velmaridon Ridiziv").has_value(); }, 20s))
        << program.text();
    pick_interface(display, row);
    if (testing::Test::HasFatalFailure()) return;
    start_switch(display);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(program.wait_text("Bridge started with QTN IP", 10s)) << program.text();

    ending.end(program, display);
    EXPECT_EQ(program.wait(20s), 0) << program.text();
    if (ending.line) {
      EXPECT_NE(program.text().find(ending.line), std::string::npos) << program.text();
    }
    auto saved = settings::Settings::load_from_file(app_dir / "settings.json");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(std::filesystem::exists(app_dir / "settings.json")) << program.text();
    EXPECT_EQ(saved->prodjlink_ip, kBridgeIp) << program.text();
    std::filesystem::remove_all(home);
  }
}

// A fresh data folder under the system's temporary folder, removed at the end.
struct Home {
  std::filesystem::path path;
  explicit Home(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
  }
  ~Home() { std::filesystem::remove_all(path); }
  std::filesystem::path settings() const { return path / "data" / "VelmaridonRidiziv" / "settings.json"; }
};

using test_support::as_ordinary_user;

// Two copies would both stream to the QTN (the second one's playheads at 0).
// The second one ends before it binds anything, naming the first, whoever
// runs either: the same user, root and an ordinary user, in either order.
TEST(AppE2E, ASecondCopyRefusesToStartAndNamesTheRunningOne) {
  struct Case {
    const char* what;
    bool first_as_user, second_as_user;
  };
  const Case cases[] = {{"the same user", false, false},
                        {"root, then an ordinary user", false, true},
                        {"an ordinary user, then root", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.first_as_user || c.second_as_user) && ::geteuid() != 0) continue;
    Home home_a("app_e2e_two_a"), home_b("app_e2e_two_b");
    // Each copy has a home of its own, which the ordinary user may write.
    for (const Home* h : {&home_a, &home_b}) {
      std::filesystem::create_directories(h->path);
      ::chmod(h->path.c_str(), 0777);
    }
    Display display;
    const auto command = [](bool as_user) {
      return as_user ? as_ordinary_user({program_path()}) : std::vector<std::string>{program_path()};
    };
    Child first(command(c.first_as_user), program_env(home_a.path, display));
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = display.find("Velmaridon Ridiziv")).has_value(); }, 20s))
        << first.text();

    Child second(command(c.second_as_user),
                 program_env(c.second_as_user == c.first_as_user ? home_a.path : home_b.path, display));
    EXPECT_EQ(second.wait(20s), 1) << second.text();
    const std::string user = c.first_as_user ? "nobody" : "root";
    EXPECT_NE(second.text().find("Velmaridon Ridiziv is already running on this computer (process " +
                                 std::to_string(first.pid()) + ", user " + user + ")"),
              std::string::npos)
        << second.text();
    EXPECT_EQ(second.text().find("Could not bind"), std::string::npos) << second.text();
    EXPECT_FALSE(first.wait(0ms)) << "the running copy goes on";

    display.request_close(*window);
    EXPECT_EQ(first.wait(20s), 0) << first.text();
  }
}

// A settings.json cut short (a power loss during a write, a hand edit) does not stop the start:
// the window opens with the defaults and says which file was set aside; the file is kept.
TEST(AppE2E, ASettingsFileCutShortIsKeptAsideAndTheWindowOpens) {
  Home home("app_e2e_cut");
  std::filesystem::create_directories(home.settings().parent_path());
  const std::string cut = "{\n  \"qtn_port\": 3650,\n  \"qtn_ip\": \"10.0.0.9\",\n  \"prodjlink_ip\": \"169.";
  std::ofstream(home.settings()) << cut;
  Display display;
  Child program({program_path()}, program_env(home.path, display));
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = display.find("Velmaridon Ridiziv")).has_value(); }, 20s))
      << program.text();
  EXPECT_TRUE(program.wait_text(
      "The settings file could not be read, so the program started with the default settings", 10s))
      << program.text();
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(home.settings().parent_path()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << program.text();
  EXPECT_NE(program.text().find(kept[0].filename().string()), std::string::npos) << program.text();
  std::ifstream in(kept[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cut);

  display.request_close(*window);
  EXPECT_EQ(program.wait(20s), 0) << program.text();
  // The defaults were saved in its place.
  auto saved = settings::Settings::load_from_file(home.settings());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, settings::Settings{});
}

// A bridge started over SSH with nohup keeps running when the session drops.
TEST(AppE2E, UnderNohupSigHupLeavesTheProgramRunning) {
  Home home("app_e2e_nohup");
  Display display;
  Child program({"nohup", program_path()}, program_env(home.path, display));
  ASSERT_TRUE(eventually([&] { return display.find("Velmaridon Ridiziv").has_value(); }, 20s))
      << program.text();
  program.send_signal(SIGHUP);
  // Signals reach a process in order of their numbers; a caught SIGHUP would be
  // handled before this SIGTERM.
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait(20s), 0) << program.text();
  EXPECT_NE(program.text().find("Received SIGTERM: shutting down"), std::string::npos) << program.text();
  EXPECT_EQ(program.text().find("SIGHUP"), std::string::npos) << program.text();
}

// The interface picked in the box is on disk a moment later: a kill (or a
// crash) loses nothing, and the killed copy's lock does not stop the next one.
TEST(AppE2E, TheInterfacePickedSurvivesAKill) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  test_support::NetnsPeer peer(kBridgeIp, {"169.254.0.2"});
  const auto row = bridge_ip_row();
  ASSERT_TRUE(row) << "the box must list " << kBridgeIp << " after another address";
  Home home("app_e2e_kill");
  {
    Display display;
    Child program({program_path()}, program_env(home.path, display));
    ASSERT_TRUE(eventually([&] { return display.find("Velmaridon Ridiziv").has_value(); }, 20s))
        << program.text();
    pick_interface(display, *row);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(eventually(
        [&] {
          auto s = settings::Settings::load_from_file(home.settings());
          return s && s->prodjlink_ip == kBridgeIp;
        },
        20s))
        << program.text();
    program.send_signal(SIGKILL);
    EXPECT_EQ(program.wait(20s), 128 + SIGKILL);
  }
  Display display;
  Child again({program_path()}, program_env(home.path, display));
  ASSERT_TRUE(eventually([&] { return display.find("Velmaridon Ridiziv").has_value(); }, 20s))
      << again.text();
  start_switch(display);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(again.wait_text(std::string("Starting bridge: mode=pioneer ip=") + kBridgeIp, 20s))
      << again.text();
  again.terminate();
  EXPECT_EQ(again.wait(20s), 0) << again.text();
}

}  // namespace

namespace {

// Ctrl+Q, typed into the main window, ends the program the way closing the window does: the
// shut-down runs (settings.json is written in a fresh home) and the exit status is 0.
TEST(AppE2E, CtrlQQuitsAndSavesAsClosingTheWindowDoes) {
  Home home("app_e2e_keys");
  Display display;
  Child program({program_path()}, program_env(home.path, display));
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = display.find("Velmaridon Ridiziv")).has_value(); }, 20s))
      << program.text();
  // Drawn, then made the active window by a click on its bare margin.
  ASSERT_TRUE(eventually([&] { return !display.pixels(0x320000).empty(); }, 10s)) << program.text();
  const auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c(std::move(args), {"DISPLAY=" + display.name(), "PATH=/usr/bin:/bin"});
    return c.wait(10s) == std::optional<int>(0);
  };
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*window), "3", "3", "click", "1"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
  EXPECT_EQ(program.wait(20s), 0) << program.text();
  EXPECT_TRUE(std::filesystem::exists(home.settings())) << program.text();
}

// A data folder that cannot be written (a read-only mount, a home folder that is not there
// on one): the program ends before its window with the reason, not "No such file or directory"
// for the log file it could not make.
TEST(AppE2E, ALogFolderThatCannotBeMadeNamesTheReason) {
  Home home("app_e2e_ro");
  std::filesystem::create_directories(home.path);
  for (const std::string& dir : {home.path.string(), (home.path / "gone").string()}) {
    SCOPED_TRACE(dir);
    // A mount of its own, read-only, seen by the program only.
    Child program({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs \"$0\" && exec \"$1\"",
                   home.path.string(), program_path()},
                  {"HOME=" + dir, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(program.wait(30s), 1) << program.text();
    EXPECT_NE(program.text().find("cannot create the log folder " + dir), std::string::npos)
        << program.text();
    EXPECT_NE(program.text().find("Read-only file system"), std::string::npos) << program.text();
    EXPECT_EQ(program.text().find("No such file or directory"), std::string::npos) << program.text();
  }
}

}  // namespace
