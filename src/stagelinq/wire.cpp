/*
 * Turns text, tokens and ports into StageLinQ messages and reads network strings and discovery
 * datagrams back. Text goes out from UTF-8 through next_utf8 into UTF-16BE units behind a byte
 * count, and comes in through utf16be_to_utf8, which refuses or replaces unpaired surrogates. The
 * discovery parser moves one offset past each decoded string, so it must read the fields in the
 * order the builder writes them. The functions share no mutable state.
 */
#include "stagelinq/wire.h"

#include <fmt/format.h>

#include "rt/bytes.h"
#include "rt/utf.h"

namespace stagelinq {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

using rt::append_utf8;

// Next code point of UTF-8 text; malformed sequences become U+FFFD (one byte each).
char32_t next_utf8(std::string_view s, std::size_t& i) {
  // The caller must keep i below s.size(). Each return moves i forward, so a loop over the text
  // ends.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length, which lets the check below refuse
    // overlong forms: C0 80 decodes to 0, below 0x80.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again: C3 41
      // gives U+FFFD, then 'A'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  i += len;
  // The whole sequence is consumed by now, so ED A0 80 (0xD800) gives a single U+FFFD. Letting a
  // surrogate through would make encode_network_string emit an unpaired one.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// UTF-16BE code units to UTF-8; nullopt at the first unpaired surrogate unless `lossy`.
// Into `out`, which keeps its storage; false (`out` unspecified) at an unpaired surrogate.
bool utf16be_to_utf8(ByteSpan bytes, bool lossy, std::string& out) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char16_t {
    return static_cast<char16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
  };
  out.clear();
  out.reserve(units);
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // Reached by a low surrogate without a high one before it, and by a high one that is last or
    // not followed by a low one.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return false;
      append_utf8(out, kReplacement);
      continue;
    }
    append_utf8(out, u);
  }
  return true;
}

void put_token(rt::ByteWriter& w, const Token& token) { w.bytes(token); }

}  // namespace

// The units are collected first because their byte count precedes them: "ro2" becomes 00 00 00 06
// 00 72 00 6F 00 32.
Bytes encode_network_string(std::string_view text) {
  std::vector<char16_t> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_utf8(text, i);
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  rt::ByteWriter w(4 + 2 * units.size());
  w.be32(static_cast<std::uint32_t>(2 * units.size()));
  for (char16_t u : units) w.be16(u);
  return w.take();
}

std::expected<DecodedString, std::string> decode_network_string(ByteSpan bytes) {
  const auto n = rt::be32_at(bytes, 0);
  if (!n) return std::unexpected("buffer too short for network string length");
  // Summed in 64 bits, since a count near the u32 maximum would wrap when 4 is added.
  const std::uint64_t need = std::uint64_t{*n} + 4;
  if (!rt::fits(bytes.size(), 4, *n)) {
    return std::unexpected(
        fmt::format("buffer too short for network string: need {} have {}", need, bytes.size()));
  }
  std::string text;
  if (!utf16be_to_utf8(bytes.subspan(4, *n), false, text))
    return std::unexpected("utf16 decode: invalid utf-16: lone surrogate found");
  return DecodedString{std::move(text), static_cast<std::size_t>(need)};
}

std::optional<std::size_t> decode_network_string(ByteSpan bytes, std::string& text) {
  const auto n = rt::be32_at(bytes, 0);
  // Must be settled before the subspan below, which may not reach past the end of the bytes.
  if (!n || !rt::fits(bytes.size(), 4, *n)) return std::nullopt;
  if (!utf16be_to_utf8(bytes.subspan(4, *n), false, text)) return std::nullopt;
  return static_cast<std::size_t>(std::uint64_t{*n} + 4);
}

std::string decode_utf16be_lossy(ByteSpan bytes) {
  std::string text;
  utf16be_to_utf8(bytes, true, text);
  return text;
}

Bytes build_discovery_packet(const Token& token, std::string_view source_name, std::string_view action,
                             std::uint16_t port) {
  rt::ByteWriter w(128);
  w.text(kDiscoveryMagic);
  put_token(w, token);
  for (std::string_view s : {source_name, action, kOwnSoftwareName, kOwnSoftwareVersion}) {
    w.bytes(encode_network_string(s));
  }
  w.be16(port);
  return w.take();
}

bool parse_discovery_packet(ByteSpan bytes, const asio::ip::address_v4& from, rt::Instant now,
                            DiscoveredDevice& into, std::string& action) {
  // At least 34 bytes remain possible after this, so the magic and the token at offsets 4 to 19
  // need no length check of their own.
  if (bytes.size() <= kMinDiscoveryBytes) return false;
  if (!std::equal(kDiscoveryMagic.begin(), kDiscoveryMagic.end(), bytes.begin())) return false;
  std::string* const texts[4] = {&into.source_name, &action, &into.software_name, &into.software_version};
  std::size_t pos = 20;
  for (auto* t : texts) {
    // A decoded string lies wholly inside the remaining bytes, so pos never passes the end and the
    // next subspan stays valid.
    const auto consumed = decode_network_string(bytes.subspan(pos), *t);
    if (!consumed) return false;
    pos += *consumed;
  }
  const auto port = rt::be16_at(bytes, pos);
  if (!port) return false;
  // A substring match; an EXIT datagram is refused only here, after its strings were written to
  // the caller's storage.
  if (action.find("HOWDY") == std::string::npos) return false;
  into.last_seen = now;
  std::copy(bytes.begin() + 4, bytes.begin() + 20, into.token.begin());
  // The address is the caller's; the datagram itself carries only the port.
  into.ip = from;
  into.port = *port;
  return true;
}

std::optional<DiscoveredDevice> parse_discovery_packet(ByteSpan bytes, const asio::ip::address_v4& from,
                                                       rt::Instant now) {
  DiscoveredDevice d;
  std::string action;
  if (!parse_discovery_packet(bytes, from, now, d, action)) return std::nullopt;
  return d;
}

Bytes build_service_announcement(const Token& token, std::string_view service, std::uint16_t port) {
  rt::ByteWriter w(64);
  w.be32(kMsgServiceAnnouncement);
  put_token(w, token);
  w.bytes(encode_network_string(service));
  w.be16(port);
  return w.take();
}

Bytes build_timestamp_message(const Token& token, std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  std::uint64_t ns = 0;
  // A time before 1970 is sent as 0, because a negative count would become a huge unsigned one.
  if (since.count() > 0) {
    // Whole seconds and the rest are converted apart: 1.5 s gives 1 * 1'000'000'000 + 500'000'000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    ns =
        static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(sub.count());
  }
  rt::ByteWriter w(kTimestampBytes);
  w.be32(kMsgTimestamp);
  put_token(w, token);
  w.zeros(16);
  w.be64(ns);
  return w.take();
}

Bytes build_service_request(const Token& token) {
  rt::ByteWriter w(kServiceRequestBytes);
  w.be32(kMsgServiceRequest);
  put_token(w, token);
  return w.take();
}

std::string hex_preview(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High four bits first: 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace stagelinq
