/*
 * Turns one transport command into timed UDP packets for one player. The task copies the target
 * deck's address and name out of the shared deck model, then asks the pure planner for the
 * packets, their waits and a closing log line. The device name picks between two packet families,
 * and with it whether a command needs one packet or a timed sequence. Each builder starts from the
 * common header, fills its body and computes the check byte last. Only the task touches sockets,
 * timers and the log.
 */
#include "networking/cdj_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "prolink/observer.h"
#include "qtn/decode.h"
#include "rt/escape.h"
#include "rt/log.h"

namespace networking {
namespace {

spdlog::logger& log() { return rt::module_log("networking"); }

// Writes the common header; the check byte is filled in last by finish().
template <std::size_t N>
std::array<std::uint8_t, N> header(std::uint8_t type, std::uint16_t body_length) {
  // Zero-filled, so the builders write only the non-zero body fields; the padding and the check
  // byte's place start as 0.
  std::array<std::uint8_t, N> p{};
  std::copy(prolink::kMagic.begin(), prolink::kMagic.end(), p.begin());
  p[prolink::kTypeOffset] = type;
  const prolink::DeviceName name = prolink::bridge_device_name();
  std::copy(name.begin(), name.end(), p.begin() + 0x0b);
  p[0x1f] = 0x01;
  p[0x20] = 0x00;
  // High byte first: a body length of 18 is stored as 00 12.
  p[kControlLengthOffset] = static_cast<std::uint8_t>(body_length >> 8);
  p[kControlLengthOffset + 1] = static_cast<std::uint8_t>(body_length);
  return p;
}

void put16(std::span<std::uint8_t> p, std::size_t off, std::uint16_t v) {
  p[off] = static_cast<std::uint8_t>(v >> 8);
  p[off + 1] = static_cast<std::uint8_t>(v);
}

template <std::size_t N>
std::array<std::uint8_t, N> finish(std::array<std::uint8_t, N> p, const prolink::Mac& mac,
                                   std::uint8_t link_id) {
  // The marker is computed over the packet's bytes, so every field must be in place before this; a
  // byte changed afterwards would no longer match it.
  p[kControlCheckOffset] = prolink::link_marker(p, kControlCheckOffset, mac, link_id);
  return p;
}

template <std::size_t N>
std::vector<std::uint8_t> to_vector(const std::array<std::uint8_t, N>& p) {
  return {p.begin(), p.end()};
}

}  // namespace

std::array<std::uint8_t, kEnableSize> build_3000_enable(const prolink::Mac& mac, std::uint8_t link_id) {
  // The length is derived from the sizes: 42 - 0x24 (36) = 6.
  auto p = header<kEnableSize>(kControlType3000, kEnableSize - kControlBodyOffset);
  p[kControlBodyOffset + 1] = 0x01;  // 00 01 00 00 00 00
  return finish(p, mac, link_id);
}

std::array<std::uint8_t, kStateSize> build_3000_state(std::uint16_t v, const prolink::Mac& mac,
                                                      std::uint8_t link_id) {
  // Here 54 - 36 = 18 body bytes. The value v goes in twice, at 0x2a and 0x30; with v = 20 both
  // places hold 00 14.
  auto p = header<kStateSize>(kControlType3000, kStateSize - kControlBodyOffset);
  put16(p, 0x28, 0x0002);
  put16(p, 0x2a, v);
  put16(p, 0x2c, 0x0001);
  put16(p, 0x30, v);
  return finish(p, mac, link_id);
}

std::array<std::uint8_t, kButtonSize> build_3000_hotcue(std::uint16_t deck, std::uint16_t button_code,
                                                        std::uint8_t pressed, std::uint8_t body_length,
                                                        const prolink::Mac& mac, std::uint8_t link_id) {
  // The length is the caller's and not derived from the size, because the hot cue form announces 6
  // while 12 body bytes follow; the packet is 48 bytes either way.
  auto p = header<kButtonSize>(kControlType3000, body_length);
  put16(p, 0x28, deck);
  put16(p, 0x2a, button_code);
  p[0x2d] = pressed;
  return finish(p, mac, link_id);
}

std::array<std::uint8_t, kNxs2Size> build_nxs2_control(Nxs2Command command, const prolink::Mac& mac,
                                                       std::uint8_t link_id) {
  auto p = header<kNxs2Size>(kControlTypeNxs2, kNxs2Size - kControlBodyOffset);
  p[0x25] = static_cast<std::uint8_t>(command);
  return finish(p, mac, link_id);
}

bool is_3000_family(std::string_view device_name) {
  // A case-sensitive substring match, so text around the model name does not matter. An empty or
  // unknown name gives false and so gets the NXS2 form.
  return device_name.find("CDJ-3000") != std::string_view::npos ||
         device_name.find("CDJ-1500X") != std::string_view::npos;
}

ControlPlan plan_cdj_control(const qtn::QtnCommand& command, std::string_view player_ip,
                             std::string_view device_name, const prolink::Mac& mac, std::uint8_t link_id) {
  using std::chrono::milliseconds;
  ControlPlan plan;
  const bool is_3000 = is_3000_family(device_name);
  const std::uint8_t target = command.target;
  const std::string& type = command.type;

  // Press and release of one button. Each wait counts from the previous step, so the enable goes
  // at 0 ms, the press at 20 ms and the release at 70 ms. Without the last packet the player would
  // be sent a press with no release.
  auto button_press = [&](std::uint16_t code, std::uint8_t length) {
    plan.steps.push_back({milliseconds(0), to_vector(build_3000_enable(mac, link_id))});
    plan.steps.push_back(
        {milliseconds(20), to_vector(build_3000_hotcue(target, code, 1, length, mac, link_id))});
    plan.steps.push_back(
        {milliseconds(50), to_vector(build_3000_hotcue(target, code, 0, length, mac, link_id))});
  };

  // Both words give the same packets: the command is a single play/pause, and nothing sent tells
  // the player which of the two was asked for.
  if (type == "play" || type == "pause") {
    if (is_3000) {
      // Two enables 20 ms apart, then the state packet 1 ms after the second, about 21 ms after
      // the start.
      plan.steps.push_back({milliseconds(0), to_vector(build_3000_enable(mac, link_id))});
      plan.steps.push_back({milliseconds(20), to_vector(build_3000_enable(mac, link_id))});
      plan.steps.push_back(
          {milliseconds(1), to_vector(build_3000_state(kPlayPauseStateValue, mac, link_id))});
    } else {
      plan.steps.push_back(
          {milliseconds(0), to_vector(build_nxs2_control(Nxs2Command::PlayPause, mac, link_id))});
    }
    plan.log_line = fmt::format("CDJ control: PLAY/PAUSE → deck {} ({})", target, player_ip);
  } else if (type == "cue") {
    if (is_3000) {
      button_press(kCueButtonCode, kCueButtonBodyLength);
    } else {
      plan.steps.push_back({milliseconds(0), to_vector(build_nxs2_control(Nxs2Command::Cue, mac, link_id))});
    }
    plan.log_line = fmt::format("CDJ control: CUE → deck {} ({})", target, player_ip);
  } else if (type == "hotcue") {
    const std::uint8_t n = command.value;
    // Checked before the model, so a number outside 1..8 is reported as such on any player. Both
    // refusals leave the plan without steps.
    if (n == 0 || n > 8) {
      plan.warn = true;
      plan.log_line = fmt::format("CDJ control: invalid hot cue number {}", n);
    } else if (!is_3000) {
      plan.warn = true;
      plan.log_line = fmt::format("CDJ control: hot cues not supported on {}", rt::escape_text(device_name));
    } else {
      // Hot cue 3 gives code 69 + 3 = 72, and the highest, 8, gives 77.
      button_press(static_cast<std::uint16_t>(kHotCueButtonBase + n), kHotCueButtonBodyLength);
      plan.log_line = fmt::format("CDJ control: HOT CUE {} → deck {} ({})", n, target, player_ip);
    }
  } else {
    // No steps and no warn flag: an unknown type sends nothing and is logged at info level.
    plan.log_line =
        fmt::format("CDJ control: unknown command {} for deck {}", rt::debug_quoted(type), target);
  }
  return plan;
}

// The parameters are taken by value because the coroutine suspends between packets and may outlive
// its caller's variables.
asio::awaitable<void> handle_cdj_control(qtn::QtnCommand command,
                                         std::shared_ptr<asio::ip::udp::socket> socket,
                                         prolink::SharedObserverState state, prolink::Mac mac,
                                         std::uint8_t link_id) {
  const std::uint8_t target = command.target;
  std::string ip;
  std::string name;
  if (state) {
    // The lock ends with this block, before the first co_await, so the model is not held locked
    // during the waits; that is why the address and name are copied.
    auto guard = state->read();
    auto it = guard->decks.find(target);
    if (it != guard->decks.end()) {
      ip = it->second.ip;
      name = it->second.name;
    }
  }
  // Covers a missing model, an unknown deck and a deck without an address alike.
  if (ip.empty()) {
    VB_WARN(log(), "CDJ control: no CDJ found for target deck {}", target);
    co_return;
  }
  asio::error_code ec;
  // The error_code form reports a malformed address here instead of throwing out of the task.
  const auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) {
    VB_WARN(log(), "CDJ control: invalid address {}:{}", ip, kPlayerControlPort);
    co_return;
  }
  const asio::ip::udp::endpoint player(addr, kPlayerControlPort);
  const bool is_3000 = is_3000_family(name);
  VB_INFO(log(), "CDJ control: deck={} name=\"{}\" is_3000={}", target, rt::escape_text(name), is_3000);

  const ControlPlan plan = plan_cdj_control(command, ip, name, mac, link_id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const ControlStep& step : plan.steps) {
    // A zero wait sends at once without suspending on the timer.
    if (step.wait_before.count() > 0) {
      timer.expires_after(step.wait_before);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Without a socket nothing is sent, but the waits still pass and the closing line is still
    // logged.
    if (socket) (void)prolink::send_datagram(*socket, step.packet, player);  // failures change nothing
  }
  // Logged after the last step, so for a button press the line appears about 70 ms after the
  // command.
  if (plan.warn) {
    VB_WARN(log(), "{}", plan.log_line);
  } else {
    VB_INFO(log(), "{}", plan.log_line);
  }
}

}  // namespace networking
