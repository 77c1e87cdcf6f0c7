// Decoding of what the QTN sends: accepted forms, defaults and the exact error texts.

#include "qtn/decode.h"

#include <gtest/gtest.h>

#include <functional>

#include "mp_builder.h"

namespace {

using qtn_test::Mp;

// 32 characters, all below 0x80, so each also fits a one-byte positive integer when the hash is
// written as an array.
const std::string kHash = "0123456789abcdef0123456789abcdef";

// The six entries of a chunk, each key then value, in declared order.
using Entry = std::function<void(Mp&)>;
const Entry kType = [](Mp& m) { m.fixstr("Type").fixstr("waveform"); };
const Entry kHashE = [](Mp& m) { m.fixstr("Hash").bin8(kHash); };
// Total 10 agrees with the ten bytes that kData writes.
const Entry kTotal = [](Mp& m) { m.fixstr("Total").pfix(10); };
const Entry kOrder = [](Mp& m) { m.fixstr("Order").pfix(0); };
const Entry kPackets = [](Mp& m) { m.fixstr("TotalPackets").pfix(1); };
const Entry kData = [](Mp& m) { m.fixstr("Data").bin8("0123456789"); };

// The header count comes from the list, so leaving an entry out or repeating it still gives a
// well-formed map. A fixmap holds at most 15 entries.
Mp map_of(const std::vector<Entry>& entries) {
  Mp m;
  m.fixmap(static_cast<int>(entries.size()));
  for (auto& e : entries) e(m);
  return m;
}

// The message that the six standard entries decode to. The parameter exists for the case without
// TotalPackets, where the field falls back to 0.
qtn::BinaryMessage expected_chunk(std::uint32_t total_packets = 1) {
  qtn::BinaryMessage m;
  m.type = "waveform";
  m.hash.assign(kHash.begin(), kHash.end());
  m.total = 10;
  m.order = 0;
  m.total_packets = total_packets;
  m.data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return m;
}

// Wraps the integer 0 in `levels` one-element arrays: nested_arrays(2) is 91 91 00. The depth
// cases use it to sit just below and just above the limit.
Mp nested_arrays(int levels) {
  Mp m;
  for (int i = 0; i < levels; ++i) m.fixarray(1);
  return m.pfix(0);
}

// One input and the whole message it must give; `name` only labels a failure.
struct Accept {
  const char* name;
  Mp input;
  qtn::BinaryMessage want;
};

TEST(QtnDecode, BinaryMessageAcceptedForms) {
  auto hash_as_array = [] {
    Mp m;
    // A fixarray ends at 15 elements, so 32 need the array 16 form.
    m.fixstr("Hash").array16(32);
    for (char c : kHash) m.pfix(c);
    return m;
  };
  // A key may be a name or the field's position in declared order, from 0 for Type to 5 for Data.
  // In the index case, 6 and 255 name no field and are skipped together with their values, which
  // is why the header counts 8. Hash may come as bin, str or an array of integers, and an integer
  // in a signed or wider form than it needs is accepted as long as its value fits the field.
  const std::vector<Accept> cases = {
      {"declared order", map_of({kType, kHashE, kTotal, kOrder, kPackets, kData}), expected_chunk()},
      {"reverse order", map_of({kData, kPackets, kOrder, kTotal, kHashE, kType}), expected_chunk()},
      {"index keys, 6 and 255 unknown",
       Mp().fixmap(8)
           .pfix(0)
           .fixstr("waveform")
           .pfix(1)
           .bin8(kHash)
           .pfix(2)
           .pfix(10)
           .pfix(3)
           .pfix(0)
           .pfix(4)
           .pfix(1)
           .pfix(6)
           .fixarray(2)
           .nil()
           .fixmap(0)
           .u8(255)
           .fixstr("x")
           .pfix(5)
           .bin8("0123456789"),
       expected_chunk()},
      {"bin keys",
       Mp().fixmap(6)
           .bin8("Type")
           .fixstr("waveform")
           .bin8("Hash")
           .bin8(kHash)
           .bin8("Total")
           .pfix(10)
           .bin8("Order")
           .pfix(0)
           .bin8("TotalPackets")
           .pfix(1)
           .bin8("Data")
           .bin8("0123456789"),
       expected_chunk()},
      {"unknown keys skipped whatever they hold",
       [] {
         // Nine entries: `Extra`, `type`, a malformed key and the six real ones. The value of
         // `Extra` nests maps, arrays and an extension (d4), and ends with a str that is not
         // UTF-8, so a skipped value has to be walked through completely without its text being
         // checked.
         Mp m;
         m.fixmap(9)
             .fixstr("Extra")
             .fixmap(2)
             .fixstr("a")
             .fixarray(2)
             .fixarray(0)
             .fixmap(1)
             .pfix(1)
             .raw({0xd4, 1, 2})
             .fixstr("b")
             .str8("\xff\xfe not utf-8 here \xc3");
         // Names match by exact case, so `type` is unknown and does not count as a second Type.
         // The next key is a four-byte str with an invalid byte in it; as a key it is merely
         // unknown, whereas the same kind of text as the value of Type is an error.
         m.fixstr("type").pfix(1).raw({0xa4}).chars("Ty\xffp").boolean(true);
         for (auto& e : {kType, kHashE, kTotal, kOrder, kPackets, kData}) e(m);
         return m;
       }(),
       expected_chunk()},
      {"TotalPackets left out", map_of({kType, kHashE, kTotal, kOrder, kData}), expected_chunk(0)},
      {"array form",
       Mp().fixarray(6).fixstr("waveform").bin8(kHash).pfix(10).pfix(0).pfix(1).bin8("0123456789"),
       expected_chunk()},
      {"Hash as str",
       map_of({kType, [](Mp& m) { m.fixstr("Hash").str8(kHash); }, kTotal, kOrder, kPackets, kData}),
       expected_chunk()},
      {"Hash as array of small integers",
       map_of({kType, [&](Mp& m) { m.append(hash_as_array().bytes()); }, kTotal, kOrder, kPackets, kData}),
       expected_chunk()},
      {"signed forms when not negative",
       map_of({kType, kHashE, [](Mp& m) { m.fixstr("Total").i64(10); },
               [](Mp& m) { m.fixstr("Order").i8(0); }, [](Mp& m) { m.fixstr("TotalPackets").i8(1); }, kData}),
       expected_chunk()},
      {"wide unsigned forms",
       map_of({kType, kHashE, [](Mp& m) { m.fixstr("Total").u64(10); },
               [](Mp& m) { m.fixstr("Order").u32(0); }, [](Mp& m) { m.fixstr("TotalPackets").u16(1); },
               kData}),
       expected_chunk()},
      {"Type as bin holding UTF-8",
       map_of({[](Mp& m) { m.fixstr("Type").bin8("waveform"); }, kHashE, kTotal, kOrder, kPackets, kData}),
       expected_chunk()},
      {"trailing garbage ignored",
       [] {
         Mp m = map_of({kType, kHashE, kTotal, kOrder, kPackets, kData});
         // c1 is the reserved marker and would fail if read, so success shows that decoding stops
         // after the sixth entry.
         m.raw({0xc1, 0xff, 0x00, 0xdd});
         return m;
       }(),
       expected_chunk()},
      {"1022 nested levels inside a skipped value",
       [] {
         Mp m;
         // 1022 levels pass here and 1023 fail in BinaryMessageErrors, which pins the limit from
         // both sides. The real fields follow the nested value, so the depth used up by a skipped
         // value must be given back afterwards.
         m.fixmap(7).fixstr("Extra").append(nested_arrays(1022).bytes());
         for (auto& e : {kType, kHashE, kTotal, kOrder, kPackets, kData}) e(m);
         return m;
       }(),
       expected_chunk()},
  };
  for (const auto& c : cases) {
    auto got = qtn::decode_binary_message(c.input);
    // The error is read only when the assertion fails; a successful result has none to read.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // The whole u64 range.
  auto big = qtn::decode_binary_message(
      map_of({kType, kHashE, [](Mp& m) { m.fixstr("Total").u64(~0ull); }, kOrder, kData}));
  ASSERT_TRUE(big.has_value());
  // Total is 2^64 - 1 while Data holds ten bytes, so the decoder does not compare the two.
  EXPECT_EQ(big->total, ~0ull);
}

// The error text is compared whole, so its wording, quoting and number format are part of what the
// decoder must keep.
struct Reject {
  const char* name;
  Mp input;
  std::string error;
};

// The two texts tell where the input ran out: this one where the marker of a next value was due,
// the other inside a length, a number or a body whose marker had already been read.
const std::string kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
const std::string kDataEof = "IO error while reading data: failed to fill whole buffer";

// Builds the standard map with one entry exchanged for another at the same place. `instead` must
// write exactly one key and one value, because the header stays at six. If `replaced` matched none
// of the entries, the map would come out unchanged.
Mp with_field(const Entry& replaced, const Entry& instead) {
  std::vector<Entry> all = {kType, kHashE, kTotal, kOrder, kPackets, kData};
  Mp m;
  m.fixmap(6);
  for (auto& e : all) {
    Mp probe, probe2;
    e(probe);
    replaced(probe2);
    // std::function objects cannot be compared with each other, so both entries are written to
    // scratch builders and their bytes compared. This works because the six entries all encode
    // differently.
    if (probe.bytes() == probe2.bytes())
      instead(m);
    else
      e(m);
  }
  return m;
}

// Sizes claimed by a header are tested with only a few bytes behind them: a bin 32 of 4 GiB must
// end in the data text, and an array 32 with two of its elements present in the marker text for
// the third. A missing field is reported in declared order, so a map without Total and Data names
// Total. A repeated key fails as soon as the key is read: the second Order is followed by the
// reserved marker, yet the duplicate is what gets reported.
TEST(QtnDecode, BinaryMessageErrors) {
  // In the array form an absent element is reported by its position. Three elements give length 3,
  // since Order is the next one due, but four give length 5: TotalPackets, at position 4, may be
  // absent, so the first one truly missing is Data at position 5. Surplus elements are noticed
  // from the header count after six have been read, so a reserved marker in seventh place is not
  // reached.
  const std::vector<Reject> cases = {
      // Input that ends early.
      {"empty", Mp(), kMarkerEof},
      {"fixmap header alone", Mp().raw({0x86}), kMarkerEof},
      {"ends after a complete entry", Mp().fixmap(6).fixstr("Type").fixstr("waveform"), kMarkerEof},
      {"ends inside a str length", Mp().fixmap(6).fixstr("Type").raw({0xd9}), kDataEof},
      {"ends inside a str body", Mp().fixmap(6).fixstr("Type").raw({0xa5}).chars("wav"), kDataEof},
      {"ends inside a number", Mp().fixmap(6).fixstr("Total").raw({0xcd, 0x01}), kDataEof},
      {"bin 32 claiming 4 GiB", Mp().fixmap(1).fixstr("Data").raw({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}),
       kDataEof},
      {"map 32 claiming 2^32-1 entries", Mp().raw({0xdf, 0xff, 0xff, 0xff, 0xff}), kMarkerEof},
      {"array 32 claiming 2^32-1 bytes",
       Mp().fixmap(1).fixstr("Hash").raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02}), kMarkerEof},
      {"ext 32 claiming 4 GiB in a skipped value",
       Mp().fixmap(1).fixstr("X").raw({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}), kDataEof},
      // Reserved marker.
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"reserved marker in a skipped value", Mp().fixmap(2).fixstr("Extra").fixarray(1).raw({0xc1}),
       "wrong msgpack marker Reserved"},
      // Missing and duplicate fields.
      {"empty map", Mp().fixmap(0), "missing field `Type`"},
      {"lower-case type only", Mp().fixmap(1).fixstr("type").fixstr("waveform"), "missing field `Type`"},
      {"first missing in declared order", map_of({kType, kHashE, kOrder}), "missing field `Total`"},
      {"Order twice, equal values", map_of({kType, kHashE, kTotal, kOrder, kOrder, kData}),
       "duplicate field `Order`"},
      {"duplicate fails before its value is read",
       Mp().fixmap(3).fixstr("Order").pfix(0).fixstr("Order").raw({0xc1}), "duplicate field `Order`"},
      {"index key duplicates a name", Mp().fixmap(2).fixstr("Order").pfix(0).pfix(3).pfix(0),
       "duplicate field `Order`"},
      // Array form.
      {"empty array", Mp().fixarray(0), "invalid length 0, expected struct BinaryMessage with 6 elements"},
      {"three elements", Mp().fixarray(3).fixstr("waveform").bin8(kHash).pfix(10),
       "invalid length 3, expected struct BinaryMessage with 6 elements"},
      {"four elements", Mp().fixarray(4).fixstr("waveform").bin8(kHash).pfix(10).pfix(0),
       "invalid length 5, expected struct BinaryMessage with 6 elements"},
      {"five elements", Mp().fixarray(5).fixstr("waveform").bin8(kHash).pfix(10).pfix(0).pfix(1),
       "invalid length 5, expected struct BinaryMessage with 6 elements"},
      {"seven elements",
       Mp().fixarray(7).fixstr("waveform").bin8(kHash).pfix(10).pfix(0).pfix(1).bin8("d").nil(),
       "array had incorrect length, expected 6"},
      {"extra elements are not read",
       Mp().array16(65535).fixstr("waveform").bin8(kHash).pfix(10).pfix(0).pfix(1).bin8("d").raw({0xc1}),
       "array had incorrect length, expected 6"},
      {"element error reported when read", Mp().fixarray(3).fixstr("waveform").pfix(1).raw({0xc1}),
       "invalid type: integer `1`, expected byte array"},
      // Byte fields.
      {"Hash element 256", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").fixarray(2).pfix(1).u16(256); }),
       "invalid value: integer `256`, expected u8"},
      {"Hash element -1", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").fixarray(1).nfix(-1); }),
       "invalid value: integer `-1`, expected u8"},
      {"Hash element str", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").fixarray(1).fixstr("a"); }),
       "invalid type: string \"a\", expected u8"},
      {"Hash element array", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").fixarray(1).fixarray(0); }),
       "invalid type: sequence, expected u8"},
      {"Hash integer", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").pfix(5); }),
       "invalid type: integer `5`, expected byte array"},
      {"Hash bool", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").boolean(false); }),
       "invalid type: boolean `false`, expected byte array"},
      {"Hash map", with_field(kHashE, [](Mp& m) { m.fixstr("Hash").fixmap(0); }),
       "invalid type: map, expected byte array"},
      {"Data extension",
       with_field(kData,
                  [](Mp& m) {
                    // d4 is an extension with one data byte, here of type 1. The error texts call
                    // an extension `newtype struct`, also where it stands as a key or at the top
                    // level.
                    m.fixstr("Data").raw({0xd4, 0x01, 0x00});
                  }),
       "invalid type: newtype struct, expected byte array"},
      // Integer fields.
      {"negative Total", with_field(kTotal, [](Mp& m) { m.fixstr("Total").i8(-1); }),
       "invalid value: integer `-1`, expected u64"},
      {"float Total",
       with_field(kTotal,
                  [](Mp& m) {
                    // cb opens a float 64, and 3f f8 followed by zeros is 1.5.
                    m.fixstr("Total").raw({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0});
                  }),
       "invalid type: floating point `1.5`, expected u64"},
      {"whole float32 Total",
       with_field(kTotal,
                  [](Mp& m) {
                    // ca opens a float 32, and 40 00 00 00 is 2.0. A float is refused even when
                    // its value is whole, and the text keeps the `.0`.
                    m.fixstr("Total").raw({0xca, 0x40, 0, 0, 0});
                  }),
       "invalid type: floating point `2.0`, expected u64"},
      {"str Total", with_field(kTotal, [](Mp& m) { m.fixstr("Total").fixstr("10"); }),
       "invalid type: string \"10\", expected u64"},
      {"Order 2^32", with_field(kOrder, [](Mp& m) { m.fixstr("Order").u64(4294967296ull); }),
       "invalid value: integer `4294967296`, expected u32"},
      {"TotalPackets nil", with_field(kPackets, [](Mp& m) { m.fixstr("TotalPackets").nil(); }),
       "invalid type: unit value, expected u32"},
      {"Order array", with_field(kOrder, [](Mp& m) { m.fixstr("Order").fixarray(0); }),
       "invalid type: sequence, expected u32"},
      // Text fields.
      {"Type integer", with_field(kType, [](Mp& m) { m.fixstr("Type").pfix(1); }),
       "invalid type: integer `1`, expected a string"},
      {"Type bool", with_field(kType, [](Mp& m) { m.fixstr("Type").boolean(true); }),
       "invalid type: boolean `true`, expected a string"},
      {"Type map", with_field(kType, [](Mp& m) { m.fixstr("Type").fixmap(0); }),
       "invalid type: map, expected a string"},
      {"Type bin not UTF-8", with_field(kType, [](Mp& m) { m.fixstr("Type").bin8("\xff"); }),
       "invalid value: byte array, expected a string"},
      {"Type str not UTF-8", with_field(kType, [](Mp& m) { m.fixstr("Type").raw({0xa3}).chars("ab\xff"); }),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"Type str cut inside a sequence",
       with_field(kType,
                  [](Mp& m) {
                    // e2 announces a three-byte sequence, but the str has a length of two. More
                    // entries follow in the map, so the check must stop at the str's own end and
                    // call the sequence incomplete instead of invalid.
                    m.fixstr("Type").raw({0xa2, 0xe2, 0x82});
                  }),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"Type str with a surrogate",
       with_field(kType,
                  [](Mp& m) {
                    // ed a0 80 would be the surrogate U+D800, which UTF-8 forbids. After ed, the
                    // byte a0 is already out of range, so just one byte counts as invalid, at
                    // index 1 behind the `a`.
                    m.fixstr("Type").raw({0xa4, 'a', 0xed, 0xa0, 0x80});
                  }),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      // Keys.
      {"negative key", Mp().fixmap(1).nfix(-1).pfix(0),
       "invalid type: integer `-1`, expected field identifier"},
      {"signed-form key", Mp().fixmap(1).i8(1).pfix(0),
       "invalid type: integer `1`, expected field identifier"},
      {"nil key", Mp().fixmap(1).nil().pfix(0), "invalid type: unit value, expected field identifier"},
      {"bool key", Mp().fixmap(1).boolean(true).pfix(0),
       "invalid type: boolean `true`, expected field identifier"},
      {"float key", Mp().fixmap(1).raw({0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}).pfix(0),
       "invalid type: floating point `0.5`, expected field identifier"},
      {"array key", Mp().fixmap(1).fixarray(1).pfix(0).pfix(0),
       "invalid type: sequence, expected field identifier"},
      {"extension key", Mp().fixmap(1).raw({0xd4, 1, 1}).pfix(0),
       "invalid type: newtype struct, expected field identifier"},
      // Other top-level forms.
      {"top str", Mp().fixstr("abc"), "invalid type: string \"abc\", expected struct BinaryMessage"},
      {"top str with quote", Mp().fixstr("a\"b\n"),
       "invalid type: string \"a\\\"b\\n\", expected struct BinaryMessage"},
      {"top str not UTF-8", Mp().raw({0xa2, 0xc3, 0x28}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"top bool", Mp().boolean(false), "invalid type: boolean `false`, expected struct BinaryMessage"},
      {"top integer", Mp().pfix(5), "invalid type: integer `5`, expected struct BinaryMessage"},
      {"top negative integer", Mp().nfix(-3), "invalid type: integer `-3`, expected struct BinaryMessage"},
      {"top nil", Mp().nil(), "invalid type: unit value, expected struct BinaryMessage"},
      {"top float", Mp().raw({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}),
       "invalid type: floating point `1.5`, expected struct BinaryMessage"},
      {"top extension", Mp().raw({0xd5, 0x01, 0x00, 0x00}),
       "invalid type: newtype struct, expected struct BinaryMessage"},
      {"top bin", Mp().bin8("\x07\x08"), "invalid type: integer `7`, expected a string"},
      {"top empty bin", Mp().bin8(""), "invalid length 0, expected struct BinaryMessage with 6 elements"},
      // Depth budget.
      {"1023 nested levels inside a skipped value",
       Mp().fixmap(1).fixstr("Extra").append(nested_arrays(1023).bytes()), "depth limit exceeded"},
      {"100000 nested arrays", Mp().fixmap(1).fixstr("Extra").append(nested_arrays(100000).bytes()),
       "depth limit exceeded"},
  };
  // Some of the cases above are easy to misread. The key 1 in int 8 form is refused although field
  // values may use signed forms. A bin at the top level is taken as a sequence of its bytes, so 07
  // arrives where Type is due and fails as an integer, and an empty bin has length 0 like an empty
  // array. The inputs are otherwise cut short or odd on purpose, because the first error met must
  // be the one returned.
  for (const auto& c : cases) {
    auto got = qtn::decode_binary_message(c.input);
    // This has to stop the test, because a result that holds a value has no error to compare on
    // the next line.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(QtnDecode, QtnCommandForms) {
  // The members are in declared order: Type, Value 3, Target 2. The array form and the index keys
  // follow the same order, with Target at 2.
  const qtn::QtnCommand hotcue{"hotcue", 3, 2};
  struct Case {
    const char* name;
    Mp input;
    qtn::QtnCommand want;
  };
  // Value may be absent and then becomes 0, as in the `play` case, while Target must be given. In
  // the index case the pairs run 2 to 2, 1 to 3 and 0 to `hotcue`, so the order of the keys does
  // not matter. 255 is the largest number either field can hold.
  const std::vector<Case> accepted = {
      {"array", Mp().fixarray(3).fixstr("hotcue").pfix(3).pfix(2), hotcue},
      {"map in another order",
       Mp().fixmap(3).fixstr("Target").pfix(2).fixstr("Type").fixstr("hotcue").fixstr("Value").pfix(3),
       hotcue},
      {"Value left out",
       Mp().fixmap(2).fixstr("Type").fixstr("play").fixstr("Target").pfix(1),
       {"play", 0, 1}},
      {"signed forms",
       Mp().fixmap(3).fixstr("Type").fixstr("hotcue").fixstr("Value").i8(3).fixstr("Target").i64(2), hotcue},
      {"index keys", Mp().fixmap(3).pfix(2).pfix(2).pfix(1).pfix(3).pfix(0).fixstr("hotcue"), hotcue},
      {"u8 range", Mp().fixarray(3).fixstr("cue").u8(255).u8(255), {"cue", 255, 255}},
  };
  for (const auto& c : accepted) {
    auto got = qtn::decode_qtn_command(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Both one and two elements give length 2: an absent Value at position 1 is allowed, so the
  // first element truly missing is Target at position 2. A fourth element is refused without being
  // read, as the reserved marker there shows. The limit applies to the value and not to its
  // encoding, so 300 in uint 16 form fails as too large for a u8. The second Type has no value
  // behind it, and the duplicate is still reported ahead of the end of input.
  const std::vector<Reject> rejected = {
      {"empty array", Mp().fixarray(0), "invalid length 0, expected struct QtnCommand with 3 elements"},
      {"one element", Mp().fixarray(1).fixstr("play"),
       "invalid length 2, expected struct QtnCommand with 3 elements"},
      {"two elements", Mp().fixarray(2).fixstr("play").pfix(0),
       "invalid length 2, expected struct QtnCommand with 3 elements"},
      {"four elements", Mp().fixarray(4).fixstr("play").pfix(0).pfix(1).raw({0xc1}),
       "array had incorrect length, expected 3"},
      {"Target 300", Mp().fixmap(2).fixstr("Type").fixstr("play").fixstr("Target").u16(300),
       "invalid value: integer `300`, expected u8"},
      {"Value -1", Mp().fixarray(3).fixstr("hotcue").nfix(-1).pfix(1),
       "invalid value: integer `-1`, expected u8"},
      {"Target missing", Mp().fixmap(2).fixstr("Type").fixstr("play").fixstr("Value").pfix(1),
       "missing field `Target`"},
      {"Type twice", Mp().fixmap(2).fixstr("Type").fixstr("play").fixstr("Type"), "duplicate field `Type`"},
      {"top str", Mp().fixstr("play"), "invalid type: string \"play\", expected struct QtnCommand"},
      {"top integer", Mp().pfix(4), "invalid type: integer `4`, expected struct QtnCommand"},
      {"top empty bin", Mp().bin8(""), "invalid length 0, expected struct QtnCommand with 3 elements"},
      {"empty", Mp(), kMarkerEof},
  };
  for (const auto& c : rejected) {
    auto got = qtn::decode_qtn_command(c.input);
    // A wrongly accepted command ends the test here, before its absent error is read.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

}  // namespace
