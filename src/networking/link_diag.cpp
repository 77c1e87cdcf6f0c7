/*
 * Works out why a visible player's status does not arrive, or why it arrives from outside the
 * bound range, and puts the finding into words. Interface entries are reduced to a list of
 * Adapters, then diagnose() or status_off_range() masks the player's address against their ranges
 * and picks a Reason. The Reason carries copies of the adapters involved, so its key and texts
 * need no further lookup. List order matters: when several adapters could be the right one, the
 * first is named. Player labels are passed in separately, so one finding can speak for several
 * players.
 */
#include "networking/link_diag.h"

#include <fmt/format.h>

#include <bit>

namespace link_diag {

namespace {

std::string players_list(std::span<const std::string> labels) {
  return fmt::format("{}", fmt::join(labels, ", "));
}

// Chooses singular or plural wording; an empty list counts as plural.
bool one(std::span<const std::string> labels) { return labels.size() == 1; }

std::string ip_text(const Ipv4& a) { return platform::ipv4_text(a); }

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // in the test below. As unsigned values they reach the plain append, so UTF-8 names stay
    // readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string debug_of(const Adapter& a) {
  std::string out = "Adapter { name: ";
  append_escaped(out, a.name);
  out += fmt::format(", ip: {}, mask: {} }}", ip_text(a.ip), ip_text(a.mask));
  return out;
}

std::string debug_of(const std::vector<Adapter>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_of(list[i]);
  }
  out += ']';
  return out;
}

}  // namespace

Ipv4 network_of(const Adapter& a) {
  Ipv4 n{};
  for (std::size_t i = 0; i < 4; ++i) n[i] = a.ip[i] & a.mask[i];
  return n;
}

int prefix_length(const Adapter& a) { return std::popcount(platform::ipv4_number(a.mask)); }

bool on_range(const Adapter& a, const Ipv4& x) {
  return ((platform::ipv4_number(x) ^ platform::ipv4_number(a.ip)) & platform::ipv4_number(a.mask)) == 0;
}

std::string network_text(const Adapter& a) {
  return fmt::format("{}/{}", ip_text(network_of(a)), prefix_length(a));
}

std::string Reason::key() const {
  struct {
    std::string operator()(const WrongInterface& r) const {
      // The address is part of the key, so players reached by two different adapters make two
      // findings. The other kinds have a fixed key, which leaves out the bound adapter: callers
      // that compare keys across different bound addresses would see them as equal.
      return fmt::format("wrong:{}", ip_text(r.right.ip));
    }
    std::string operator()(const OffSubnet&) const { return "offsubnet"; }
    std::string operator()(const AmbiguousRange&) const { return "ambiguous"; }
    std::string operator()(const SilentOnSubnet&) const { return "silent"; }
    std::string operator()(const BoundAdapterMissing&) const { return "missing"; }
  } v;
  // The cast hands std::visit the variant base itself instead of the derived Reason. Each
  // alternative needs an overload in the visitor, or this call does not compile.
  return std::visit(v, static_cast<const variant&>(*this));
}

std::string Reason::message(std::span<const std::string> labels) const {
  const std::string players = players_list(labels);
  const char* verb = one(labels) ? "is" : "are";
  // A local struct cannot capture the function's variables, so the visitor carries them as
  // members. It refers to players by reference, which is sound because it does not outlive this
  // call.
  struct {
    const std::string& players;
    const char* verb;
    bool single;

    std::string operator()(const WrongInterface& r) const {
      return fmt::format(
          "Wrong network adapter selected.\n{} {} visible but not sending status. {} on {} ({}, {}), but the "
          "Ridiziv is bound to {} ({}).\nSelect {} and restart the Ridiziv.",
          players, verb, single ? "It is" : "They are", network_text(r.right), r.right.name,
          ip_text(r.right.ip), r.bound.name, ip_text(r.bound.ip), ip_text(r.right.ip));
    }
    std::string operator()(const OffSubnet& r) const {
      return fmt::format(
          "Players are on a different address range.\n{} {} visible but not sending status, and no network "
          "adapter on this computer is in {} range. The Ridiziv is on {} ({}).\nThe players may have DHCP "
          "addresses. Put this computer on the players' range, or set the players back to link-local.",
          players, verb, single ? "its" : "their", network_text(r.bound), ip_text(r.bound.ip));
    }
    std::string operator()(const AmbiguousRange& r) const {
      std::vector<std::string> others;
      others.reserve(r.others.size());
      for (const auto& o : r.others) others.push_back(fmt::format("{} ({})", o.name, ip_text(o.ip)));
      return fmt::format(
          "More than one network adapter is on {}.\n{} {} visible but not sending status. The Ridiziv is "
          "bound "
          "to {} ({}), but {} {} on the same range, so the players may be connected to that one "
          "instead.\nSelect the adapter the players are cabled to, or turn the other one off (e.g. Wi-Fi).",
          network_text(r.bound), players, verb, r.bound.name, ip_text(r.bound.ip), fmt::join(others, ", "),
          r.others.size() == 1 ? "is" : "are");
    }
    std::string operator()(const SilentOnSubnet& r) const {
      return fmt::format(
          "Players visible but not sending status.\n{} {} on the same network as the Ridiziv ({}) but {} not "
          "sent any status, so there is no timecode or metadata.\nCheck that a firewall isn't blocking UDP "
          "50000-50002, that no other Quillmarden / Pro DJ Link software is running, and the Link ID "
          "setting.",
          players, verb, ip_text(r.bound.ip), single ? "has" : "have");
    }
    std::string operator()(const BoundAdapterMissing& r) const {
      // This finding holds just the bound address, as no adapter was found that could supply a
      // name or range.
      return fmt::format(
          "Players visible but not sending status.\n{} {} not sending status, and the adapter the Ridiziv is "
          "bound to ({}) could not be found. Check the selected network adapter and restart the Ridiziv.",
          players, verb, ip_text(r.bound_ip));
    }
  } v{players, verb, one(labels)};
  return std::visit(v, static_cast<const variant&>(*this));
}

std::string Reason::debug() const {
  struct {
    std::string operator()(const WrongInterface& r) const {
      return fmt::format("WrongInterface {{ bound: {}, right: {} }}", debug_of(r.bound), debug_of(r.right));
    }
    std::string operator()(const OffSubnet& r) const {
      return fmt::format("OffSubnet {{ bound: {} }}", debug_of(r.bound));
    }
    std::string operator()(const AmbiguousRange& r) const {
      return fmt::format("AmbiguousRange {{ bound: {}, others: {} }}", debug_of(r.bound), debug_of(r.others));
    }
    std::string operator()(const SilentOnSubnet& r) const {
      return fmt::format("SilentOnSubnet {{ bound: {} }}", debug_of(r.bound));
    }
    std::string operator()(const BoundAdapterMissing& r) const {
      return fmt::format("BoundAdapterMissing {{ bound_ip: {} }}", ip_text(r.bound_ip));
    }
  } v;
  return std::visit(v, static_cast<const variant&>(*this));
}

std::vector<Adapter> adapters_from(std::span<const platform::InterfaceEntry> entries) {
  std::vector<Adapter> out;
  for (const auto& e : entries) {
    // The test for a missing address must stay ahead of the dereference that looks for 127.
    if (!e.running || !e.ipv4 || (*e.ipv4)[0] == 127) continue;
    // Without a netmask the range shrinks to the adapter's own address, so a player at any other
    // address is off it. Guessing a wider mask could make an adapter look like the right one.
    out.push_back(Adapter{e.name, *e.ipv4, e.netmask.value_or(Ipv4{255, 255, 255, 255})});
  }
  return out;
}

std::vector<Adapter> local_adapters(const platform::InterfaceSource& source) {
  const auto entries = source.enumerate();
  // A failed enumeration looks the same to callers as a computer without usable adapters.
  // diagnose() turns either into BoundAdapterMissing, so a caller that must not report on a failed
  // read has to check for the empty list first.
  if (!entries) return {};
  return adapters_from(*entries);
}

std::vector<Adapter> local_adapters() { return local_adapters(*platform::system_interfaces()); }

Reason diagnose(const Ipv4& player, const Ipv4& bound, std::span<const Adapter> adapters) {
  const Adapter* bound_adapter = nullptr;
  for (const auto& a : adapters) {
    if (a.ip == bound) {
      bound_adapter = &a;
      break;
    }
  }
  // Lists made by adapters_from() hold no 127.x.y.z address, so a loopback binding ends here too.
  // Past this line bound_adapter is not null.
  if (!bound_adapter) return BoundAdapterMissing{bound};

  // Every entry holding the bound address is the bound side, even on another interface.
  std::vector<Adapter> others;
  for (const auto& a : adapters) {
    if (a.ip != bound && on_range(a, player)) others.push_back(a);
  }

  if (!on_range(*bound_adapter, player)) {
    // With several candidates the first in list order is named, and the rest are dropped.
    if (!others.empty()) return WrongInterface{*bound_adapter, std::move(others.front())};
    return OffSubnet{*bound_adapter};
  }
  // Ambiguity is reported ahead of plain silence, since a second adapter on the range may be the
  // one the players are connected to.
  if (!others.empty()) return AmbiguousRange{*bound_adapter, std::move(others)};
  return SilentOnSubnet{*bound_adapter};
}

std::optional<Reason> status_off_range(const Ipv4& player, const Ipv4& bound,
                                       std::span<const Adapter> adapters) {
  if (bound == Ipv4{0, 0, 0, 0}) return std::nullopt;
  std::optional<Adapter> bound_adapter;
  if (bound[0] == 127) {
    bound_adapter = Adapter{"loopback", bound, Ipv4{255, 0, 0, 0}};
  } else {
    for (const auto& a : adapters) {
      if (a.ip == bound) {
        bound_adapter = a;
        break;
      }
    }
  }
  // Being on the bound range settles it, even when another adapter shares that range: status does
  // arrive here, so unlike diagnose() this reports no ambiguity.
  if (!bound_adapter || on_range(*bound_adapter, player)) return std::nullopt;
  for (const auto& a : adapters) {
    // Takes the first match in list order, the same choice diagnose() makes, so both name the same
    // adapter for the same input.
    if (a.ip != bound && on_range(a, player)) return WrongInterface{*bound_adapter, a};
  }
  return OffSubnet{*bound_adapter};
}

std::string status_off_range_message(const Reason& finding, std::span<const std::string> labels) {
  const std::string players = players_list(labels);
  const char* verb = one(labels) ? "is" : "are";
  if (const auto* r = std::get_if<WrongInterface>(&finding)) {
    return fmt::format(
        "Wrong network adapter: {} {} sending status from {} ({}, {}), but the Ridiziv is bound to {} ({}), "
        "so "
        "no titles or waveforms reach it. Select {} and restart the Ridiziv.",
        players, verb, network_text(r->right), r->right.name, ip_text(r->right.ip), r->bound.name,
        ip_text(r->bound.ip), ip_text(r->right.ip));
  }
  // status_off_range() yields just WrongInterface or OffSubnet, so its findings have an adapter to
  // name here. A Reason of another kind still gets this sentence, with "?" in place of name and
  // address.
  const Adapter* bound = nullptr;
  if (const auto* r = std::get_if<OffSubnet>(&finding)) bound = &r->bound;
  return fmt::format(
      "Players on another address range: {} {} sending status, but no network adapter of this computer is on "
      "{} range. The Ridiziv is bound to {} ({}), so no titles or waveforms reach it. Put this computer on "
      "the "
      "players' range.",
      players, verb, one(labels) ? "its" : "their", bound ? bound->name : std::string("?"),
      bound ? ip_text(bound->ip) : std::string("?"));
}

}  // namespace link_diag
