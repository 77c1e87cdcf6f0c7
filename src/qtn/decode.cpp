// Decoders of BinaryMessage and QtnCommand on msgpack-cxx's visitor parser.
//
// The visitor sees the value as a stream of events, so every rule applies at
// the point where the value is read: a duplicate field fails before its value,
// an array's extra elements are never read, and the depth budget is counted on
// each container header. The parser itself allocates nothing from a header
// (a bin32 or map32 that claims 2^32-1 elements just runs out of input), and
// byte arrays grow one element at a time, so memory stays bounded by the input.

#include "qtn/decode.h"

#include <fmt/format.h>

#include <array>
#include <msgpack/parse.hpp>
#include <msgpack/unpack.hpp>  // the parser's integer loaders
#include <optional>
#include <variant>

#include "qtn/decode_text.h"
#include "rt/escape.h"

namespace qtn {
namespace {

using detail::check_utf8;
using detail::float_text;
using detail::utf8_error_text;

// The container that would take this level fails.
constexpr int kDepthLimit = 1024;

// Decides which msgpack forms a field accepts. Text and Bytes both take a string or a binary
// value, Bytes also an array of integers from 0 to 255; the number kinds take a non-negative
// integer within their range.
enum class Kind { Text, Bytes, U8, U32, U64 };

struct FieldRule {
  std::string_view name;
  Kind kind;
  bool defaulted;  // reads as 0 when left out
};

struct RecordRule {
  std::string_view name;
  std::span<const FieldRule> fields;
};

// The position in this table is used in four ways: as the slot index, as the place in the array
// form, as the integer key of the map form, and as the number by which decode_binary_message reads
// its slots. Reordering the entries changes all of them.
constexpr FieldRule kBinaryFields[] = {{"Type", Kind::Text, false},       {"Hash", Kind::Bytes, false},
                                       {"Total", Kind::U64, false},       {"Order", Kind::U32, false},
                                       {"TotalPackets", Kind::U32, true}, {"Data", Kind::Bytes, false}};
constexpr FieldRule kCommandFields[] = {
    {"Type", Kind::Text, false}, {"Value", Kind::U8, true}, {"Target", Kind::U8, false}};
constexpr RecordRule kBinaryRecord{"BinaryMessage", kBinaryFields};
constexpr RecordRule kCommandRecord{"QtnCommand", kCommandFields};
// Must not be less than the length of the longest field table, because slots are indexed by field
// position without a check.
constexpr std::size_t kMaxFields = 6;

std::string_view expected_of(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a string";
    case Kind::Bytes:
      return "byte array";
    case Kind::U8:
      return "u8";
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
  }
  return "";
}

// U64 takes the default branch, where every value fits.
std::uint64_t max_of(Kind k) {
  switch (k) {
    case Kind::U8:
      return 0xff;
    case Kind::U32:
      return 0xffffffffu;
    default:
      return ~std::uint64_t{0};
  }
}

// One scalar as the parser reports it.
struct Nil {};
struct Ext {};
// A view into the parsed input, valid only during the callback's work; value() copies what it
// keeps.
struct Str {
  std::span<const std::uint8_t> bytes;
};
struct Bin {
  std::span<const std::uint8_t> bytes;
};
struct F64 {
  double v;
};
using Scalar = std::variant<Nil, bool, std::uint64_t, std::int64_t, F64, Str, Bin, Ext>;

std::span<const std::uint8_t> as_bytes(const char* p, std::uint32_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

// What an error text calls a value that does not fit.
std::string unexpected_text(const Scalar& s) {
  struct V {
    std::string operator()(Nil) const { return "unit value"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(F64 f) const { return fmt::format("floating point `{}`", float_text(f.v)); }
    std::string operator()(Str s) const {
      const std::string_view t(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
      return "string " + rt::debug_quoted(t);
    }
    std::string operator()(Bin) const { return "byte array"; }
    std::string operator()(Ext) const { return "newtype struct"; }
  };
  return std::visit(V{}, s);
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

// The field's Kind decides which member is filled. A defaulted field that is left out keeps number
// at 0, which is how its default comes about, and `set` serves both the duplicate and the
// missing-field check.
struct Slot {
  bool set = false;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::uint64_t number = 0;
};

// A state machine over the parser's events: pos_ says what the next scalar or container header
// stands for, field_ which slot it fills. For a map holding Type, start_map moves Top to None,
// start_map_key sets Key, the key text selects slot 0 and sets Value, the value fills the slot,
// and end_map runs finish(). In the array form start_array_item selects the slot instead. Nothing
// resets the state, so each parse needs a new visitor.
class RecordVisitor {
 public:
  explicit RecordVisitor(const RecordRule& record) : profile_(record) {}

  std::optional<std::string> error;
  bool insufficient = false;
  // Tells run() that the parser met a byte where it expected a marker, which is what its second
  // pass looks for.
  bool bad_marker = false;
  std::array<Slot, kMaxFields> slots;

  // Scalars.
  bool visit_nil() { return scalar(Nil{}); }
  bool visit_boolean(bool v) { return scalar(v); }
  bool visit_positive_integer(std::uint64_t v) { return scalar(v); }
  bool visit_negative_integer(std::int64_t v) { return scalar(v); }
  bool visit_float32(float v) { return scalar(F64{static_cast<double>(v)}); }
  bool visit_float64(double v) { return scalar(F64{v}); }
  bool visit_str(const char* p, std::uint32_t n) { return scalar(Str{as_bytes(p, n)}); }
  bool visit_bin(const char* p, std::uint32_t n) { return scalar(Bin{as_bytes(p, n)}); }
  // Type and content are dropped because no field accepts an extension value; it either fails by
  // its type or lies in a skipped value.
  bool visit_ext(const char*, std::uint32_t) { return scalar(Ext{}); }

  // Containers.
  bool start_array(std::uint32_t n) { return start_container(false, n); }
  bool start_map(std::uint32_t n) { return start_container(true, n); }
  bool end_array() { return end_container(); }
  bool end_map() { return end_container(); }
  bool start_array_item() {
    // Depth 1 is directly inside the record. Items deeper down belong to a byte array or a skipped
    // value and must leave pos_ and items_ alone.
    if (depth_ != 1) return true;
    // QtnCommand has three fields, so a fourth element arrives with items_ at 3 and fails.
    if (items_ >= profile_.fields.size())
      return fail(fmt::format("array had incorrect length, expected {}", profile_.fields.size()));
    pos_ = Pos::Value;
    field_ = items_;
    return true;
  }
  bool end_array_item() {
    if (depth_ == 1) {
      pos_ = Pos::None;
      ++items_;
    }
    return true;
  }
  bool start_map_key() {
    if (depth_ == 1) pos_ = Pos::Key;
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() { return true; }
  bool end_map_value() {
    // Ends the skipping of an unknown key's value; without it pos_ would stay at Skip after the
    // last entry.
    if (depth_ == 1) pos_ = Pos::None;
    return true;
  }

  void parse_error(std::size_t, std::size_t) {
    bad_marker = true;
    if (!error) error = "wrong msgpack marker Reserved";
  }
  void insufficient_bytes(std::size_t, std::size_t) { insufficient = true; }
  // The slots hold copies, so nothing decoded refers to the input buffer.
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  // Top is before the record's container, None between entries, ByteElem inside an array that
  // fills a Bytes field, and Skip inside an unknown key's value, however deeply nested.
  enum class Pos { Top, None, Key, Value, ByteElem, Skip };

  // Returns false so that a callback can pass it straight on, which stops the parser. The first
  // error text is kept.
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  bool scalar(const Scalar& s) {
    switch (pos_) {
      case Pos::Top:
        return top_level(s);
      case Pos::Skip:
        return true;
      case Pos::Key:
        return key(s);
      case Pos::Value:
        return value(s);
      case Pos::ByteElem:
        return byte_element(s);
      case Pos::None:
        return true;
    }
    return true;
  }

  // A record must be a map or an array; anything else fails as that thing.
  bool top_level(const Scalar& s) {
    const std::string expected = fmt::format("struct {}", profile_.name);
    // A string here is wrong in either case, but broken UTF-8 is reported ahead of the wrong type.
    if (const auto* str = std::get_if<Str>(&s)) {
      if (auto bad = check_utf8(str->bytes))
        return fail("string found to be invalid utf8: " + utf8_error_text(*bad));
    }
    if (const auto* bin = std::get_if<Bin>(&s)) {
      // Bytes read as a sequence of small integers, whose first element would be the Type text.
      if (bin->bytes.empty())
        return fail(
            fmt::format("invalid length 0, expected {} with {} elements", expected, profile_.fields.size()));
      return fail(invalid_type(fmt::format("integer `{}`", bin->bytes[0]), "a string"));
    }
    return fail(invalid_type(unexpected_text(s), expected));
  }

  // A key may be a name, as string or binary, or a field's index: in a BinaryMessage the key 3
  // means Order. A key in a signed integer form is rejected, even when it is not negative.
  bool key(const Scalar& s) {
    std::optional<std::size_t> idx;
    bool identifier = true;
    auto by_name = [&](std::span<const std::uint8_t> b) {
      const std::string_view name(reinterpret_cast<const char*>(b.data()), b.size());
      for (std::size_t i = 0; i < profile_.fields.size(); ++i)
        if (profile_.fields[i].name == name) idx = i;
    };
    if (const auto* str = std::get_if<Str>(&s)) {
      by_name(str->bytes);
    } else if (const auto* bin = std::get_if<Bin>(&s)) {
      by_name(bin->bytes);
    } else if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      if (*u < profile_.fields.size()) idx = static_cast<std::size_t>(*u);
    } else {
      identifier = false;
    }
    if (!identifier) return fail(invalid_type(unexpected_text(s), "field identifier"));
    // An unknown name or an index past the table is no error; its value is read over until
    // end_map_value.
    if (!idx) {
      pos_ = Pos::Skip;
      return true;
    }
    // Name and index lead to the same slot, so "Type" followed by the key 0 is a duplicate.
    if (slots[*idx].set) return fail(fmt::format("duplicate field `{}`", profile_.fields[*idx].name));
    pos_ = Pos::Value;
    field_ = *idx;
    return true;
  }

  bool value(const Scalar& s) {
    const FieldRule& f = profile_.fields[field_];
    Slot& slot = slots[field_];
    switch (f.kind) {
      case Kind::Text:
        if (const auto* str = std::get_if<Str>(&s)) {
          if (auto bad = check_utf8(str->bytes))
            return fail("string found to be invalid utf8: " + utf8_error_text(*bad));
          slot.text.assign(reinterpret_cast<const char*>(str->bytes.data()), str->bytes.size());
        } else if (const auto* bin = std::get_if<Bin>(&s)) {
          // Binary is accepted as text only when it is valid UTF-8, so slot.text holds valid UTF-8
          // whichever form it came in.
          if (check_utf8(bin->bytes))
            return fail(fmt::format("invalid value: byte array, expected a string"));
          slot.text.assign(reinterpret_cast<const char*>(bin->bytes.data()), bin->bytes.size());
        } else {
          return fail(invalid_type(unexpected_text(s), "a string"));
        }
        break;
      case Kind::Bytes:
        if (const auto* str = std::get_if<Str>(&s)) {
          // No UTF-8 check here: for a Bytes field a string is just its raw bytes.
          slot.bytes.assign(str->bytes.begin(), str->bytes.end());
        } else if (const auto* bin = std::get_if<Bin>(&s)) {
          slot.bytes.assign(bin->bytes.begin(), bin->bytes.end());
        } else {
          return fail(invalid_type(unexpected_text(s), "byte array"));
        }
        break;
      case Kind::U8:
      case Kind::U32:
      case Kind::U64: {
        auto n = integer(s, f.kind);
        // integer() has already recorded the error text.
        if (!n) return false;
        slot.number = *n;
        break;
      }
    }
    slot.set = true;
    pos_ = Pos::None;
    return true;
  }

  // Tells a wrong range from a wrong type: 256 or -1 for Target is an "invalid value", while a
  // float fails as an "invalid type" even if it is a whole number.
  std::optional<std::uint64_t> integer(const Scalar& s, Kind kind) {
    const auto expected = expected_of(kind);
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      if (*u <= max_of(kind)) return *u;
      fail(fmt::format("invalid value: integer `{}`, expected {}", *u, expected));
      return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&s)) {
      // Signed forms are accepted when the value is not negative.
      if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max_of(kind)) return static_cast<std::uint64_t>(*i);
      fail(fmt::format("invalid value: integer `{}`, expected {}", *i, expected));
      return std::nullopt;
    }
    fail(invalid_type(unexpected_text(s), expected));
    return std::nullopt;
  }

  // Appends one element of the array form. The slot counts as set only when end_container sees the
  // array close.
  bool byte_element(const Scalar& s) {
    auto n = integer(s, Kind::U8);
    if (!n) return false;
    slots[field_].bytes.push_back(static_cast<std::uint8_t>(*n));
    return true;
  }

  bool start_container(bool is_map, std::uint32_t n) {
    // Comes before the switch, so containers inside skipped values count as well. The record
    // itself is the first level: 1,023 containers can be open, and the next header fails.
    if (depth_ + 1 >= kDepthLimit) return fail("depth limit exceeded");
    const std::string_view what = is_map ? "map" : "sequence";
    switch (pos_) {
      case Pos::Top:
        // Only chooses the wording of finish(): a field's name for a map, a length for an array.
        record_is_map_ = is_map;
        pos_ = Pos::None;
        break;
      case Pos::Key:
        return fail(invalid_type(what, "field identifier"));
      case Pos::Value: {
        const FieldRule& f = profile_.fields[field_];
        // The one container a field accepts is an array for a Bytes field; a map fails for every
        // kind.
        if (is_map || f.kind != Kind::Bytes) return fail(invalid_type(what, expected_of(f.kind)));
        slots[field_].bytes.clear();
        pos_ = Pos::ByteElem;
        break;
      }
      case Pos::ByteElem:
        return fail(invalid_type(what, "u8"));
      // Containers in a skipped value leave pos_ as it is and only move depth_, which must stay
      // balanced with end_container.
      case Pos::Skip:
      case Pos::None:
        break;
    }
    ++depth_;
    return true;
  }

  bool end_container() {
    --depth_;
    if (depth_ == 0) return finish();
    // Back at the record's level with ByteElem means the byte array has just closed. An empty
    // array gets here too and counts as present with no bytes. A closing skipped container keeps
    // Skip until end_map_value.
    if (depth_ == 1 && pos_ == Pos::ByteElem) {
      slots[field_].set = true;
      pos_ = Pos::None;
    }
    return true;
  }

  // The record's container has ended: apply defaults and report the first missing field.
  bool finish() {
    const std::size_t n = profile_.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Reports the first gap in table order, not input order. A BinaryMessage array of four
      // elements lacks TotalPackets (index 4), which is defaulted, and Data (index 5), so the text
      // says "invalid length 5".
      if (slots[i].set || profile_.fields[i].defaulted) continue;
      if (record_is_map_) return fail(fmt::format("missing field `{}`", profile_.fields[i].name));
      // Array form: the number is the index of the first required field without an element.
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, profile_.name, n));
    }
    return true;
  }

  // Held by reference, so the rule must outlive the visitor; the two records above are constants
  // with static lifetime.
  const RecordRule& profile_;
  Pos pos_ = Pos::Top;
  bool record_is_map_ = false;
  int depth_ = 0;
  std::size_t field_ = 0;
  std::size_t items_ = 0;
};

constexpr std::string_view kEofText = "failed to fill whole buffer";

// Runs the visitor over `bytes`; the error text, or none when the record decoded.
std::optional<std::string> run(const RecordRule& record, std::span<const std::uint8_t> bytes,
                               RecordVisitor& v) {
  // The end offset is not compared with the input size, so bytes after a complete record are not
  // reported.
  std::size_t off = 0;
  bool ok = false;
  try {
    ok = msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), off, v);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // An error recorded by the visitor goes first, since a parse stopped by a rule must not be taken
  // for input that ended early.
  if (v.error) return v.error;
  if (ok) return std::nullopt;
  // The input ended early. Whether it ended where a value should begin or inside
  // one is not visible from the visitor, so replay the same bytes followed by the
  // reserved marker 0xc1: only a parser that expects a marker there rejects it.
  std::vector<std::uint8_t> probe(bytes.begin(), bytes.end());
  // After a lone 0x81, a map header for one pair, the added byte stands where the key's marker
  // belongs and is rejected. After 0x81 0xa4 and one letter it is swallowed as part of the
  // four-byte string, so the cut was inside a value. Empty input counts as a missing marker.
  probe.push_back(0xc1);
  // A new visitor is needed because v has already advanced through the same bytes.
  RecordVisitor pv(record);
  std::size_t poff = 0;
  try {
    msgpack::parse(reinterpret_cast<const char*>(probe.data()), probe.size(), poff, pv);
  } catch (const std::exception&) {
  }
  // Only bad_marker counts here. The added byte can complete a cut string and cause errors, such
  // as invalid UTF-8, that the real input does not have.
  if (pv.bad_marker) return fmt::format("IO error while reading marker: {}", kEofText);
  return fmt::format("IO error while reading data: {}", kEofText);
}

}  // namespace

// Reads the slots only after run() succeeded, when all required ones are set. The fields are not
// compared with each other, and a TotalPackets that was left out arrives as 0.
std::expected<BinaryMessage, std::string> decode_binary_message(std::span<const std::uint8_t> bytes) {
  RecordVisitor v(kBinaryRecord);
  if (auto err = run(kBinaryRecord, bytes, v)) return std::unexpected(std::move(*err));
  BinaryMessage m;
  m.type = std::move(v.slots[0].text);
  m.hash = std::move(v.slots[1].bytes);
  m.total = v.slots[2].number;
  // The casts here and on the next line lose nothing, since integer() has limited both fields to
  // 32 bits.
  m.order = static_cast<std::uint32_t>(v.slots[3].number);
  m.total_packets = static_cast<std::uint32_t>(v.slots[4].number);
  m.data = std::move(v.slots[5].bytes);
  return m;
}

// Value can be left out only in the map form. In the array form it stands before the required
// Target, so an array of two elements fails with "invalid length 2".
std::expected<QtnCommand, std::string> decode_qtn_command(std::span<const std::uint8_t> bytes) {
  RecordVisitor v(kCommandRecord);
  if (auto err = run(kCommandRecord, bytes, v)) return std::unexpected(std::move(*err));
  QtnCommand c;
  c.type = std::move(v.slots[0].text);
  c.value = static_cast<std::uint8_t>(v.slots[1].number);
  c.target = static_cast<std::uint8_t>(v.slots[2].number);
  return c;
}

}  // namespace qtn
