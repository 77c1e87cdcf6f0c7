#include "networking/link_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "networking/link_diag.h"
#include "prolink/deck_verdict.h"
#include "rt/escape.h"
#include "rt/log.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

struct SnapshotEntry {
  std::uint8_t player = 0;
  std::string ip;
  std::string name;
  bool silent = false;
  bool sends_status = false;
};

// Findings of one cycle that share a key, with the labels of their players.
struct Group {
  link_diag::Reason finding;
  std::string key;
  std::vector<std::string> labels;
};

std::string silent_condition(const std::string& key) { return "silent players: " + key; }

}  // namespace

bool is_silent(const prolink::DeckState& deck, const prolink::DeviceRecord* device, rt::Instant now,
               std::chrono::milliseconds silent_after, const rt::PauseMark& pause) {
  if (deck.name.find("CDJ") == std::string::npos && deck.name.find("XDJ") == std::string::npos) return false;
  if (!device || deck.ip.empty()) return false;
  // Silence counts from the device's first hearing, or from its last status
  // since: a player that still announces itself stays registered when its
  // status stops, and is as silent as one that never sent any.
  prolink::DeckLimits limits = prolink::kDeckLimits;
  limits.unsent_status = silent_after;
  return prolink::present(*device, pause, now, limits) == prolink::Presence::Silent;
}

asio::awaitable<void> link_health_loop(prolink::SharedObserverState state, std::string bound_ip,
                                       rt::Sender<GuiCommand> gui_tx, LinkHealthOptions options) {
  const auto bound = platform::parse_ipv4(bound_ip);
  if (!bound) co_return;
  const auto clock = options.clock ? options.clock : rt::steady_clock();
  const auto interfaces = options.interfaces ? options.interfaces : platform::system_interfaces();

  // Player -> (address text, finding key) of the last finding announced.
  std::map<std::uint8_t, std::pair<std::string, std::string>> reported;
  std::vector<SnapshotEntry> snapshot;
  std::set<std::uint8_t> silent_players;
  // Player -> address last looked at for status from outside the bound range; findings said.
  std::map<std::uint8_t, std::string> status_checked;
  std::set<std::string> off_range_said;
  // Player -> key of the finding it is part of, while it is.
  std::map<std::uint8_t, std::string> off_range_of;
  // Keys of the silent-player explanations told and still holding.
  std::set<std::string> silent_said;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::use_awaitable);

    // The instant is taken before the lock, so a long wait reads short, never long.
    const rt::Instant now = clock->now();
    snapshot.clear();
    {
      auto guard = state->read();
      for (const auto& [player, deck] : guard->decks) {
        const prolink::DeviceRecord* device = prolink::device_of(*guard, deck);
        snapshot.push_back({player, deck.ip, deck.name,
                            is_silent(deck, device, now, options.silent_after, guard->pause),
                            device && device->status_at.has_value()});
      }
    }
    silent_players.clear();
    for (const auto& e : snapshot)
      if (e.silent) silent_players.insert(e.player);

    for (auto it = reported.begin(); it != reported.end();) {
      if (silent_players.contains(it->first)) {
        ++it;
        continue;
      }
      const std::uint8_t player = it->first;
      it = reported.erase(it);
      VB_INFO(nlog(), "[NET] player {} is now sending status", player);
      gui_tx.send(PlayerSilent{player, false});
    }
    // A silent-player explanation whose players all send now (or were found another cause) no longer holds.
    for (auto it = silent_said.begin(); it != silent_said.end();) {
      const bool held = std::any_of(reported.begin(), reported.end(),
                                    [&](const auto& r) { return r.second.second == *it; });
      if (held) {
        ++it;
        continue;
      }
      gui_tx.send(Warning{std::string(), silent_condition(*it)});
      it = silent_said.erase(it);
    }
    // Players that send status are looked at once per address: status arrives
    // on every address, so one off the bound adapter's range looks alive while
    // keepalives and queries go out the wrong adapter. Said once per finding.
    std::optional<std::vector<link_diag::Adapter>> adapters;
    std::vector<Group> off_range;
    // A player gone is looked at afresh when it returns; it no longer holds up its finding.
    std::erase_if(status_checked, [&](const auto& c) {
      return std::none_of(snapshot.begin(), snapshot.end(),
                          [&](const auto& e) { return e.player == c.first; });
    });
    std::erase_if(off_range_of, [&](const auto& c) { return !status_checked.contains(c.first); });
    for (const auto& e : snapshot) {
      if (!e.sends_status || e.ip.empty()) continue;
      const auto known = status_checked.find(e.player);
      if (known != status_checked.end() && known->second == e.ip) continue;
      off_range_of.erase(e.player);
      const auto ip = platform::parse_ipv4(e.ip);
      if (!ip) {
        status_checked[e.player] = e.ip;
        continue;
      }
      if (!adapters) adapters = link_diag::local_adapters(*interfaces);
      // No adapter listed (enumeration failed): look again next cycle.
      if (adapters->empty()) continue;
      status_checked[e.player] = e.ip;
      auto finding = link_diag::status_off_range(*ip, *bound, *adapters);
      if (!finding) continue;
      const std::string name = rt::escape_text(e.name);
      VB_WARN(nlog(), "[NET] player {} ({} at {}) sends status from outside the bound adapter's range: {}",
              e.player, name, e.ip, finding->debug());
      std::string key = finding->key();
      off_range_of[e.player] = key;
      if (off_range_said.contains(key)) continue;
      std::string label = fmt::format("{} at {}", name, e.ip);
      auto group =
          std::find_if(off_range.begin(), off_range.end(), [&](const Group& g) { return g.key == key; });
      if (group != off_range.end()) {
        group->labels.push_back(std::move(label));
      } else {
        off_range.push_back({std::move(*finding), std::move(key), {std::move(label)}});
      }
    }
    // A finding said whose players all left or moved into range: the window's line goes.
    for (auto it = off_range_said.begin(); it != off_range_said.end();) {
      const bool held = std::any_of(off_range_of.begin(), off_range_of.end(),
                                    [&](const auto& p) { return p.second == *it; });
      if (held) {
        ++it;
        continue;
      }
      VB_INFO(nlog(), "[NET] no player sends status from outside the bound adapter's range any more: {}",
              *it);
      gui_tx.send(WrongAdapter{std::string(), *it});
      it = off_range_said.erase(it);
    }
    for (const auto& g : off_range) {
      off_range_said.insert(g.key);
      gui_tx.send(WrongAdapter{link_diag::status_off_range_message(g.finding, g.labels), g.key});
    }

    if (silent_players.empty()) continue;

    if (!adapters) adapters = link_diag::local_adapters(*interfaces);
    std::vector<Group> groups;
    for (const auto& e : snapshot) {
      if (!e.silent) continue;
      const auto ip = platform::parse_ipv4(e.ip);
      if (!ip) continue;
      link_diag::Reason finding = link_diag::diagnose(*ip, *bound, *adapters);
      std::string key = finding.key();
      const auto known = reported.find(e.player);
      if (known != reported.end() && known->second.first == e.ip && known->second.second == key) continue;
      const bool was_reported = known != reported.end();
      reported[e.player] = {e.ip, key};
      if (!was_reported) gui_tx.send(PlayerSilent{e.player, true});
      const std::string name = rt::escape_text(e.name);
      VB_WARN(nlog(), "[NET] player {} ({} at {}) visible but silent: {}", e.player, name, e.ip,
              finding.debug());
      std::string label = fmt::format("{} at {}", name, e.ip);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
      if (group != groups.end()) {
        group->labels.push_back(std::move(label));
      } else {
        groups.push_back({std::move(finding), std::move(key), {std::move(label)}});
      }
    }
    for (const auto& g : groups) {
      silent_said.insert(g.key);
      gui_tx.send(Warning{g.finding.message(g.labels), silent_condition(g.key)});
    }
  }
}

}  // namespace networking
