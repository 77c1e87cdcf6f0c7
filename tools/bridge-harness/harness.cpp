/*
 * Turns a command line into what the bridge needs to run, and turns what the bridge reports into
 * text. The caller looks for a help request first, then has the arguments parsed into one Options,
 * from which both the bridge's configuration and its opening list of commands are built. Messages
 * coming back are formatted one at a time. Nothing is kept between calls, so the parsed Options is
 * the sole link between the steps. Number ranges are checked during parsing alone; the later steps
 * copy the values as they find them.
 */
#include "bridge-harness/harness.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "platform/interfaces.h"
#include "prolink/observer.h"
#include "stagelinq/observer.h"
#include "waveform/manager.h"

namespace bridge_harness {

namespace {

// Parses a whole decimal text, not just its start: from_chars stops at the first character that is
// not a digit, so "80x" ends early and is refused, as are an empty text, a sign and a leading
// space.
template <typename T>
std::optional<T> number(std::string_view text, T max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The limit is tested on the 64-bit value, before the cast narrows it. "70000" for a port is
  // above 65535 and fails here; cast first, it would wrap to 4464. Digits that overflow 64 bits
  // are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// Accepts 1 to 3,600,000 ms, which is one hour. Zero gives the same nullopt as text that is no
// number, so the caller needs a single check.
std::optional<std::chrono::milliseconds> period(std::string_view text) {
  const auto v = number<std::uint32_t>(text, 3'600'000);
  if (!v || *v == 0) return std::nullopt;
  return std::chrono::milliseconds(*v);
}

}  // namespace

// Looks at values as well as option names, and does not need the rest of the command line to be
// valid.
bool asks_for_help(std::span<const std::string_view> args) {
  for (const std::string_view a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// Reads left to right and stops at the first error. An option given twice keeps the later value.
// Addresses are stored as text, without a check of their form.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  bool have_interface = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the argument after the current one and moves i onto it, so the loop's own ++i then
    // steps past the value. With --qtn-port at index 2, i becomes 3 here and the next option is
    // read at 4. The view a is a copy and still names the option for the error text.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(std::string(a) + " needs a value");
      return args[++i];
    };
    const auto set_period =
        [&](std::optional<std::chrono::milliseconds>& out) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out = period(*v);
      if (!out) return std::unexpected(std::string(a) + " needs a number of milliseconds from 1");
      return {};
    };
    // Stays a success unless a period option assigns it; the other branches return their errors
    // directly.
    std::expected<void, std::string> ok;
    if (a == "--interface") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.interface_ip = *v;
      have_interface = true;
    } else if (a == "--protocol") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v != "pioneer" && *v != "denon") return std::unexpected("--protocol is pioneer or denon");
      o.protocol = *v;
    } else if (a == "--qtn-ip") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.qtn_ip = *v;
    } else if (a == "--qtn-port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto port = number<std::uint16_t>(*v, 65535);
      if (!port) return std::unexpected("--qtn-port needs a port number");
      o.qtn_port = *port;
    } else if (a == "--multicast") {
      o.multicast = true;
    } else if (a == "--nfs") {
      o.nfs = true;
    } else if (a == "--deck-shift") {
      o.deck_shift = true;
    } else if (a == "--link-id") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto id = number<std::uint8_t>(*v, 8);
      if (!id) return std::unexpected("--link-id is 0 (automatic) to 8");
      o.link_id = *id;
    } else if (a == "--cache-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.cache_dir = *v;
    } else if (a == "--probe-period-ms") {
      ok = set_period(o.probe_period);
    } else if (a == "--link-health-period-ms") {
      ok = set_period(o.link_health_period);
    } else if (a == "--silent-after-ms") {
      ok = set_period(o.silent_after);
    } else if (a == "--device-loss-ms") {
      ok = set_period(o.device_loss_after);
    } else if (a == "--nfs-stall-ms") {
      ok = set_period(o.nfs_stall_after);
    } else if (a == "--nfs-walk-ms") {
      ok = set_period(o.nfs_walk_budget);
    } else {
      return std::unexpected("unknown option " + std::string(a));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // Tests that the option was given, not that interface_ip has any text.
  if (!have_interface) return std::unexpected(std::string("--interface is required"));
  return o;
}

// Starts from a default BridgeConfig and overwrites a timing only when its option was given. The
// lambdas stored in it copy the periods they need instead of referring to o, so the configuration
// may outlive the options.
networking::BridgeConfig bridge_config(const Options& o) {
  networking::BridgeConfig c;
  c.make_waveform_manager = waveform::manager_factory();
  // Either option is enough to replace the factory set above, and the one not given keeps the
  // default of nfs::Timing. The replacement exists to pass the timing into each NfsClient
  // connection.
  if (o.nfs_stall_after || o.nfs_walk_budget) {
    nfs::Timing timing;
    if (o.nfs_stall_after) timing.stall_after = *o.nfs_stall_after;
    if (o.nfs_walk_budget) timing.walk_budget = *o.nfs_walk_budget;
    c.make_waveform_manager = [timing](std::string cache_dir, waveform::WaveformCallbacks callbacks,
                                       asio::any_io_executor blocking) -> waveform::SharedWaveformManager {
      waveform::ManagerOptions options;
      options.blocking = std::move(blocking);
      options.connect = [timing](std::string host) {
        return nfs::NfsClient::connect(std::move(host), timing);
      };
      return waveform::WaveformManager::create(std::move(cache_dir), std::move(callbacks),
                                               std::move(options));
    };
  }
  c.make_stagelinq_observer = stagelinq::make_observer_factory();
  if (o.probe_period) c.timings.watchdog_period = c.timings.resume_period = *o.probe_period;
  if (o.link_health_period) c.timings.link_health_period = *o.link_health_period;
  if (o.silent_after) c.timings.silent_after = *o.silent_after;
  if (o.device_loss_after) {
    // The period is set on the new observer before the caller gets it. When create fails there is
    // nothing to set, and the failed result is handed on unchanged.
    c.make_prolink_observer = [loss = *o.device_loss_after](std::string_view ip) {
      auto observer = prolink::Observer::create(ip);
      if (observer) (*observer)->timings.device_loss_after = loss;
      return observer;
    };
  }
  return c;
}

// The caller sends these in list order, so StartBridge has to stay last, after the settings it is
// meant to run with. The nfs and link_id values occur twice because two steps of the shell are
// replayed and each sends them.
std::vector<networking::NetworkCommand> start_commands(const Options& o) {
  using namespace networking;
  return {
      // The shell at start-up: the saved switches.
      SetNfsEnabled{o.nfs},
      SetDeckShift{o.deck_shift},
      SetLinkId{o.link_id},
      // The main window's switch turned on.
      StopBridge{},
      SetQtnIp{o.qtn_ip},
      SetQtnPort{o.qtn_port},
      SetMulticast{o.multicast},
      SetNfsEnabled{o.nfs},
      SetLinkId{o.link_id},
      StartBridge{o.interface_ip, o.protocol},
  };
}

// The result has no newline at its end. An indent of -1 makes dump write no line breaks, and a
// break inside a text is escaped, so the object stays on one line whatever the fields hold.
std::string json_line(const networking::GuiCommand& command) {
  using namespace networking;
  using Json = nlohmann::ordered_json;
  Json j = std::visit(
      [](const auto& c) -> Json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DeviceConnected>) {
          // The library turns a braced list into an object when each element is a pair starting
          // with a string. ordered_json keeps the pairs as written, which puts "type" first.
          return {{"type", "DeviceConnected"}, {"deck", c.deck}, {"ip", c.ip}, {"name", c.name}};
        } else if constexpr (std::is_same_v<T, DeviceDisconnected>) {
          return {{"type", "DeviceDisconnected"}, {"deck", c.deck}, {"ip", c.ip}};
        } else if constexpr (std::is_same_v<T, MixerConnected>) {
          return {{"type", "MixerConnected"}, {"id", c.id}, {"ip", c.ip}, {"name", c.name}};
        } else if constexpr (std::is_same_v<T, MixerDisconnected>) {
          return {{"type", "MixerDisconnected"}, {"id", c.id}, {"ip", c.ip}};
        } else if constexpr (std::is_same_v<T, PortBindFailed>) {
          return {{"type", "PortBindFailed"}, {"port", c.port}, {"what", c.what}, {"error", c.error}};
        } else if constexpr (std::is_same_v<T, Warning>) {
          return {{"type", "Warning"}, {"text", c.text}};
        } else if constexpr (std::is_same_v<T, InterfaceLost>) {
          return {{"type", "InterfaceLost"}, {"ip", c.ip}, {"protocol", c.protocol}};
        } else if constexpr (std::is_same_v<T, InterfaceRestored>) {
          return {{"type", "InterfaceRestored"}, {"ip", c.ip}, {"protocol", c.protocol}};
        } else if constexpr (std::is_same_v<T, PlayerSilent>) {
          return {{"type", "PlayerSilent"}, {"deck", c.deck}, {"silent", c.silent}};
        } else if constexpr (std::is_same_v<T, InterfaceAddressChanged>) {
          return {{"type", "InterfaceAddressChanged"}, {"ip", c.ip}, {"new_ip", c.new_ip}, {"protocol", c.protocol}};
        } else if constexpr (std::is_same_v<T, QtnReach>) {
          return {{"type", "QtnReach"}, {"order", c.order}, {"target", c.target}, {"error", c.error}};
        } else {
          // A new alternative added to GuiCommand without its own branch lands here and stops the
          // build, rather than being printed under the wrong name.
          static_assert(std::is_same_v<T, WrongAdapter>);
          return {{"type", "WrongAdapter"}, {"text", c.text}};
        }
      },
      command);
  // Device names come from the network: never let invalid UTF-8 end the program.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace bridge_harness
