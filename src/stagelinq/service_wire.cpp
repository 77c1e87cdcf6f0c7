/*
 * Turns StateMap and FileTransfer payloads into values and back, and renders FileTransfer answers
 * for the log. The builders append big-endian fields to a writer; the parsers check the length and
 * magic first, then the words that tell the message kind. The JSON of a state value goes through
 * two readers: a flat one that works in place, and the full JSON parser for whatever the first
 * declines. The functions share no state, and malformed input comes back as an empty result or an
 * Unknown code.
 */
#include "stagelinq/service_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "rt/bytes.h"
#include "rt/escape.h"
#include "rt/json_nesting.h"

namespace stagelinq {

namespace {

// What the log forms list of a device's answer: a chunk's first data bytes,
// the first sources and the first bytes of each.
constexpr std::size_t kDescribedChunkBytes = 32;
// With the next limit this bounds a logged list to 16 * 128 = 2048 bytes of names, before quoting
// and escapes.
constexpr std::size_t kDescribedSources = 16;
constexpr std::size_t kDescribedNameBytes = 128;

// The size test comes first because std::equal reads as many bytes of b as the magic has.
bool has_magic(ByteSpan b, std::string_view magic) {
  return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

// Writes the 12 bytes that open each FileTransfer message: magic, a zero word, the message id. The
// caller appends the fields; `reserve` is the expected size of the whole message.
rt::ByteWriter ft_header(std::uint32_t id, std::size_t reserve) {
  rt::ByteWriter w(reserve);
  // Byte by byte: GCC 12 warns, falsely, of an overflow in the range insert
  // inlined here.
  for (const char c : kFileTransferMagic) w.u8(static_cast<std::uint8_t>(c));
  w.be32(0).be32(id);
  return w;
}

// The JSON object of a value text, or nothing.
std::optional<nlohmann::json> json_object(std::string_view text) {
  // Depth is checked before parsing, since the parser would already have built all levels by the
  // time it returned. The last argument of parse() turns exceptions off, so bad JSON comes back as
  // a discarded value.
  if (!rt::json_nesting_within(text, kMaxStateValueNesting)) return std::nullopt;
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// FlatValueReader does not check the nesting limit. If the limit were 0, it would accept objects
// that json_object() refuses.
static_assert(kMaxStateValueNesting >= 1, "a flat object is one level deep");

// The flat objects a device sends, {"string":"...","type":8} and the like,
// read without building a document: members whose values are strings,
// numbers, true, false or null, keys without escapes, each of the three
// members read at most once, strings without \u escapes. Declines anything
// else, valid JSON or not, which the full reader then decides: what it
// accepts it reads as the full reader would.
class FlatValueReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit FlatValueReader(std::string_view text) : t_(text) {}

  // Expects `out` cleared. On false `out` may be partly filled, because members are stored as they
  // are met; the caller has to clear it again.
  bool read(StateValue& out) {
    space();
    if (!take('{')) return false;
    out.object = true;
    space();
    if (take('}')) return end();
    bool seen[3] = {false, false, false};
    for (;;) {
      std::string_view key;
      if (!raw_key(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      static constexpr std::string_view kNames[3] = {"string", "value", "state"};
      // Stays -1 for a key such as "type": its value is still checked as JSON but not stored.
      int member = -1;
      for (int k = 0; k < 3; ++k)
        if (key == kNames[k]) member = k;
      // A repeated member is declined because the full reader keeps the last one. For
      // {"value":1,"value":"x"} it ends with no number, while this loop would have kept the 1.
      if (member >= 0 && std::exchange(seen[member], true)) return false;
      if (!member_value(member, out)) return false;
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      // The loop now needs another key, so a trailing comma as in {"value":1,} is declined.
      space();
    }
  }

 private:
  bool more() const { return i_ < t_.size(); }
  char peek() const { return t_[i_]; }
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++i_;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  // Only whitespace may follow the closing brace; "{} x" is declined.
  bool end() {
    space();
    return !more();
  }

  // One UTF-8 sequence at i_ of a lead byte at or above 0x80, as JSON allows
  // it (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool utf8_sequence() {
    std::uint32_t cp = 0;
    const std::size_t n = rt::utf8_at(t_, i_, cp);
    if (n < 2) return false;
    i_ += n;
    return true;
  }

  // A string at i_ (its opening quote), decoded into `into` when given.
  bool string(std::string* into) {
    // With a null `into` the string is checked just as strictly, but nothing is stored.
    if (!take('"')) return false;
    if (into) into->clear();
    while (more()) {
      const char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON does not allow raw control characters in a string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t from = i_;
        if (!utf8_sequence()) return false;
        if (into) into->append(t_.substr(from, i_ - from));
        continue;
      }
      if (c != '\\') {
        if (into) into->push_back(c);
        ++i_;
        continue;
      }
      // A backslash as the last character has no partner, and t_[i_ + 1] would lie past the end.
      if (t_.size() - i_ < 2) return false;
      char out = 0;
      switch (t_[i_ + 1]) {
        case '"':
          out = '"';
          break;
        case '\\':
          out = '\\';
          break;
        case '/':
          out = '/';
          break;
        case 'b':
          out = '\b';
          break;
        case 'f':
          out = '\f';
          break;
        case 'n':
          out = '\n';
          break;
        case 'r':
          out = '\r';
          break;
        case 't':
          out = '\t';
          break;
        default:
          return false;  // \u and what JSON does not know
      }
      if (into) into->push_back(out);
      i_ += 2;
    }
    // The text ended before a closing quote.
    return false;
  }

  // A key without escapes, as its bytes.
  bool raw_key(std::string_view& key) {
    // May lie past the end of the text; find() then returns npos, and the test below comes before
    // any use.
    const std::size_t from = i_ + 1;
    std::string* none = nullptr;
    if (!more() || peek() != '"') return false;
    const std::size_t quote = t_.find('"', from);
    // The first quote found closes the key only if no backslash precedes it. Escaped keys are
    // declined also because an escape can spell "value" in other bytes, which the comparison in
    // read() would miss.
    if (quote == std::string_view::npos || t_.substr(from, quote - from).find('\\') != std::string_view::npos)
      return false;
    // Runs over the key again for what find() does not see: control characters and broken UTF-8.
    if (!string(none)) return false;
    key = t_.substr(from, quote - from);
    return i_ == quote + 1;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A JSON number at i_, as the full reader has it: a whole number as a
  // 64-bit integer made a double, anything else the double nearest to it.
  bool number(double& v) {
    const std::size_t from = i_;
    bool whole = true;
    take('-');
    // A leading zero stands alone. Of 007 only the first 0 is taken, and read() then fails on the
    // next 0, where it wants a comma or a brace.
    if (take('0')) {
    } else if (more() && digit(peek()) && peek() != '0') {
      while (more() && digit(peek())) ++i_;
    } else {
      return false;
    }
    if (take('.')) {
      whole = false;
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++i_;
      // Allows one sign at most: the minus is tried only when there was no plus.
      if (!take('+')) take('-');
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    const char* first = t_.data() + from;
    const char* last = t_.data() + i_;
    // Whole numbers go through an integer, so -0 gives plain 0. One that does not fit 64 bits,
    // such as 18446744073709551616, fails in from_chars and is left to the full reader.
    if (whole && *first == '-') {
      std::int64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) return false;
      v = static_cast<double>(n);
    } else if (whole) {
      std::uint64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) return false;
      v = static_cast<double>(n);
    } else {
      // A number beyond the range of a double, such as 1e400, is declined here too.
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
    }
    return true;
  }

  // Compares a prefix only; in "trueX" the X is caught by read(), which wants a comma or a brace
  // next. Callers have checked more(), so i_ is a valid start for substr().
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The value of member 0 ("string"), 1 ("value"), 2 ("state") or another (-1).
  bool member_value(int member, StateValue& out) {
    // A value is stored only when its type suits the member. {"value":"5"} is read successfully
    // but leaves `value` empty, as the full reader does.
    if (!more()) return false;
    const char c = peek();
    if (c == '"') {
      if (member != 0) return string(nullptr);
      out.has_string = true;
      return string(&out.string);
    }
    if (c == 't' || c == 'f') {
      const bool truth = c == 't';
      if (!literal(truth ? "true" : "false")) return false;
      if (member == 2) out.state = truth;
      return true;
    }
    if (c == 'n') return literal("null");
    if (c == '-' || digit(c)) {
      double v = 0;
      if (!number(v)) return false;
      if (member == 1) out.value = v;
      return true;
    }
    return false;  // an object or an array within, or no value at all
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Resets member by member: string.clear() keeps the capacity, which assigning a fresh StateValue
// need not do.
void clear(StateValue& out) {
  out.object = false;
  out.has_string = false;
  out.string.clear();
  out.value.reset();
  out.state.reset();
}

}  // namespace

Bytes build_statemap_subscribe(std::string_view path, std::uint32_t trailing) {
  // Four 4-byte words (magic, id, string length, trailing) plus two bytes per code unit. A path
  // has no more code units than bytes, so this is enough: 16 + 2 * 23 = 62 for
  // "/Mixer/NumberOfChannels".
  rt::ByteWriter w(16 + 2 * path.size());
  w.text(kStateMapMagic).be32(kStateMapSubscribe).bytes(encode_network_string(path)).be32(trailing);
  return w.take();
}

std::optional<std::pair<std::string, std::string>> parse_statemap_message(ByteSpan payload) {
  std::pair<std::string, std::string> message;
  if (!parse_statemap_message(payload, message.first, message.second)) return std::nullopt;
  return message;
}

bool parse_statemap_message(ByteSpan payload, std::string& path, std::string& json) {
  if (payload.size() < 8 || !has_magic(payload, kStateMapMagic)) return false;
  // Zero marks a value. A subscribe message carries 2002 here and is refused, so the two StateMap
  // parsers do not accept the same payload.
  if (rt::be32_at(payload, 4) != 0u) return false;
  const auto consumed = decode_network_string(payload.subspan(8), path);
  if (!consumed) return false;
  // Bytes after the JSON string are ignored, unlike in parse_statemap_subscribe(), which wants an
  // exact length.
  return decode_network_string(payload.subspan(8 + *consumed), json).has_value();
}

std::optional<std::pair<std::string, std::uint32_t>> parse_statemap_subscribe(ByteSpan payload) {
  if (payload.size() < 8 || !has_magic(payload, kStateMapMagic)) return std::nullopt;
  if (rt::be32_at(payload, 4) != kStateMapSubscribe) return std::nullopt;
  auto path = decode_network_string(payload.subspan(8));
  if (!path) return std::nullopt;
  const std::size_t end = 8 + path->consumed;
  const auto interval = rt::be32_at(payload, end);
  // The interval must be the last word. With a path of 23 code units the string takes 4 + 46 = 50
  // bytes, so end is 58 and the payload must have 62.
  if (!interval || payload.size() != end + 4) return std::nullopt;
  return std::make_pair(std::move(path->text), *interval);
}

void read_state_value(std::string_view json, StateValue& out) {
  clear(out);
  if (FlatValueReader(json).read(out)) return;
  // The flat reader may have stored members before it declined. In {"string":"A","value":[1]} it
  // keeps "A" and stops at the bracket; the full reader must start from an empty result.
  clear(out);
  const auto j = json_object(json);
  if (!j) return;
  out.object = true;
  if (auto it = j->find("string"); it != j->end() && it->is_string()) {
    out.has_string = true;
    out.string = it->get_ref<const std::string&>();
  }
  if (auto it = j->find("value"); it != j->end() && it->is_number()) out.value = it->get<double>();
  if (auto it = j->find("state"); it != j->end() && it->is_boolean()) out.state = it->get<bool>();
}

std::optional<std::string> parse_state_value_string(std::string_view text) {
  StateValue v;
  read_state_value(text, v);
  if (!v.has_string) return std::nullopt;
  return std::move(v.string);
}

std::optional<double> parse_state_value_f64(std::string_view text) {
  StateValue v;
  read_state_value(text, v);
  return v.value;
}

// {"value":1} gives true, and {"state":false,"value":1} gives false because "state" goes first.
std::optional<bool> parse_state_value_bool(std::string_view text) {
  StateValue v;
  read_state_value(text, v);
  return v.boolean();
}

std::string strip_net_prefix(std::string_view location) {
  constexpr std::string_view kPrefix = "net://";
  if (location.size() >= kPrefix.size() && location.starts_with(kPrefix)) {
    const auto slash = location.find('/', kPrefix.size());
    if (slash != std::string_view::npos) return std::string(location.substr(slash));
  }
  return std::string(location);
}

Bytes build_ft_request_sources() {
  auto w = ft_header(kFtRequestSources, 16);
  w.be32(0);
  return w.take();
}

Bytes build_ft_request_transfer_id(std::string_view path) {
  // 12 bytes of header, 4 of string length, 4 of closing zero word, and at most two per path byte.
  auto w = ft_header(kFtRequestTransferId, 20 + 2 * path.size());
  w.bytes(encode_network_string(path)).be32(0);
  return w.take();
}

Bytes build_ft_request_chunks(std::uint32_t txid, std::uint32_t first_chunk, std::uint32_t last_chunk) {
  auto w = ft_header(kFtRequestChunks, 36);
  // Each of the three values follows a zero word: six words, 24 bytes, after the 12 of the header.
  w.be32(0).be32(txid).be32(0).be32(first_chunk).be32(0).be32(last_chunk);
  return w.take();
}

Bytes build_ft_signal_complete() { return ft_header(kFtSignalComplete, 12).take(); }

FtResponse parse_ft_frame(ByteSpan p) {
  if (p.size() < 8) return Unknown{kFtTooShort};
  if (!has_magic(p, kFileTransferMagic)) return Unknown{kFtBadMagic};
  rt::FieldReader r(p);
  // Decided before the 12-byte check, because a time code is complete in 8 bytes and has no
  // message id.
  if (const auto word = r.be32(4); word != 0) return Timecode{word};
  if (p.size() < 12) return Unknown{kFtNoMessageId};
  const std::uint32_t id = r.be32(8);
  switch (id) {
    case 2:
      return EndOfMessage{};
    case 3: {
      SourceLocations s;
      // A payload too short for the count gives an empty list, the same as a count of 0.
      if (p.size() < 16) return s;
      const std::uint32_t count = r.be32(12);
      std::size_t pos = 16;
      // Each string takes at least 4 bytes, so the payload bounds the loop.
      for (std::uint32_t k = 0; k < count && pos < p.size(); ++k) {
        auto d = decode_network_string(p.subspan(pos));
        // A string that does not decode ends the list; the names before it are kept.
        if (!d) break;
        s.names.push_back(std::move(d->text));
        pos += d->consumed;
      }
      return s;
    }
    case 4:
      // A short answer still counts as a TransferId, with size and txid 0, not as Unknown.
      if (p.size() < 24) return TransferId{};
      return TransferId{r.be32(16), r.be32(20)};
    case 5:
      if (p.size() < 24) return Chunk{};
      // The data is whatever follows byte 24, possibly nothing. It is not compared with
      // chunk_size, so data.size() tells what arrived.
      return Chunk{r.be32(16), r.be32(20), Bytes(p.begin() + 24, p.end())};
    case 9:
      return Disconnect{};
    default:
      return Unknown{id};
  }
}

std::string describe(const FtResponse& response) {
  // The last branch takes Unknown by elimination; a new alternative without an `id` member would
  // fail to compile there.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Timecode>) {
          return fmt::format("Timecode({})", v.value);
        } else if constexpr (std::is_same_v<T, SourceLocations>) {
          // A device's list can fill a frame: the first names, each cut to its first bytes.
          std::string out = "SourceLocations([";
          const std::size_t shown = std::min(v.names.size(), kDescribedSources);
          for (std::size_t i = 0; i < shown; ++i) {
            if (i) out += ", ";
            std::string_view name = v.names[i];
            if (name.size() <= kDescribedNameBytes) {
              out += rt::debug_quoted(name);
              continue;
            }
            // name[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut
            // moves back, so no character is split: with a two-byte character at 127 and 128, the
            // cut becomes 127.
            std::size_t cut = kDescribedNameBytes;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            out += rt::debug_quoted(name.substr(0, cut));
            out += "...";
          }
          // For 20 names the list shows 16 and ends with ", ... 4 more".
          if (shown < v.names.size()) out += fmt::format(", ... {} more", v.names.size() - shown);
          return out + "])";
        } else if constexpr (std::is_same_v<T, TransferId>) {
          return fmt::format("TransferId {{ file_size: {}, txid: {} }}", v.file_size, v.txid);
        } else if constexpr (std::is_same_v<T, Chunk>) {
          // A chunk's data may be a whole frame: the line shows its first bytes and the count of the rest.
          if (v.data.size() <= kDescribedChunkBytes)
            return fmt::format("Chunk {{ offset: {}, chunk_size: {}, data: [{}] }}", v.offset, v.chunk_size,
                               fmt::join(v.data, ", "));
          // Reached only with more than 32 bytes, so the rest is at least 1; 40 bytes show 32 and
          // "... 8 more".
          return fmt::format("Chunk {{ offset: {}, chunk_size: {}, data: [{}, ... {} more] }}", v.offset,
                             v.chunk_size,
                             fmt::join(v.data.begin(), v.data.begin() + kDescribedChunkBytes, ", "),
                             v.data.size() - kDescribedChunkBytes);
        } else if constexpr (std::is_same_v<T, EndOfMessage>) {
          return "EndOfMessage";
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          return "Disconnect";
        } else {
          return fmt::format("Unknown({})", v.id);
        }
      },
      response);
}

}  // namespace stagelinq
