/*
 * Pins the bytes of StateMap and FileTransfer messages and the text forms made from them. Builders
 * are compared with frames put together by hand from a four-byte magic, big-endian numbers and
 * length-prefixed strings. Parsers run through tables of whole, cut and odd frames, where the
 * expected result also fixes what a bad frame turns into. The tests share only constants and the
 * byte helpers, so each can be changed alone.
 */
#include "stagelinq/service_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire_bytes.h"

namespace stagelinq {
namespace {

using namespace stagelinq::test;

const B kSmaa = {'s', 'm', 'a', 'a'};
const B kFltx = {'f', 'l', 't', 'x'};

TEST(StateMapWire, Subscribe) {
  EXPECT_EQ(build_statemap_subscribe("/Engine/Deck1/Play", 0),
            cat({kSmaa, {0, 0, 0x07, 0xD2}, ascii16("/Engine/Deck1/Play"), u32(0)}));
}

TEST(StateMapWire, ParseTable) {
  // A value message is magic, id 0, path and JSON text. Bytes after the JSON are ignored, whereas
  // a cut string or any other id makes the parser return nothing.
  const B good = cat({kSmaa, u32(0), ascii16("/P"), ascii16("{\"state\":true}")});
  struct Case {
    const char* what;
    B bytes;
    bool ok;
  } cases[] = {
      {"value", good, true},
      {"trailing bytes", cat({good, {1, 2}}), true},
      {"7 bytes", B(good.begin(), good.begin() + 7), false},
      {"other magic", cat({{'s', 'm', 'a', 'b'}, u32(0), ascii16("/P"), ascii16("{}")}), false},
      {"id not 0", cat({kSmaa, u32(1), ascii16("/P"), ascii16("{}")}), false},
      {"value string cut", B(good.begin(), good.end() - 1), false},
      {"no value string", cat({kSmaa, u32(0), ascii16("/P")}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_statemap_message(c.bytes).has_value(), c.ok) << c.what;
  auto v = parse_statemap_message(good);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, "/P");
  EXPECT_EQ(v->second, "{\"state\":true}");
}

// A player's own subscription on its host's connection, as one was captured.
TEST(StateMapWire, ParseSubscribe) {
  const B good = cat({kSmaa, {0, 0, 0x07, 0xD2}, ascii16("/Mixer/NumberOfChannels"), u32(0xFFFFFFFF)});
  // The sum shows how strings are laid out: magic, id and the last number take 12 of the 62 bytes.
  // The 23 characters take the other 50, as a four-byte length and two bytes each.
  ASSERT_EQ(good.size(), 62u);
  const auto sub = parse_statemap_subscribe(good);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->first, "/Mixer/NumberOfChannels");
  EXPECT_EQ(sub->second, 0xFFFFFFFFu);
  // The two parsers must not take each other's frames; here the id is 2002 and not 0.
  EXPECT_FALSE(parse_statemap_message(good));
  // Stricter than the value parser: one byte too few and one too many are both refused, and so is
  // a frame with id 0.
  for (const B& bad : {B(good.begin(), good.end() - 1), cat({good, {0}}),
                       cat({kSmaa, u32(0), ascii16("/P"), u32(0)}), B(good.begin(), good.begin() + 7)})
    EXPECT_FALSE(parse_statemap_subscribe(bad));
}

TEST(StateMapWire, JsonReaders) {
  // One text goes through all three readers, and nullopt means that a reader finds nothing for
  // itself. A boolean "state" decides the flag, even against "value":1. Without it the flag is
  // whether the value differs from 0, so 0.5 and -3 are true.
  struct Case {
    std::string json;
    std::optional<std::string> text;
    std::optional<double> number;
    std::optional<bool> flag;
  } cases[] = {
      {R"({"state":false,"value":1})", std::nullopt, 1.0, false},
      {R"({"value":0.5})", std::nullopt, 0.5, true},
      {R"({"value":0})", std::nullopt, 0.0, false},
      {R"({"value":-3})", std::nullopt, -3.0, true},
      {R"( {"string":"Song"} )", "Song", std::nullopt, std::nullopt},
      {R"({"string":5})", std::nullopt, std::nullopt, std::nullopt},
      {"12", std::nullopt, std::nullopt, std::nullopt},
      {R"({"value":1} x)", std::nullopt, std::nullopt, std::nullopt},
      {"{", std::nullopt, std::nullopt, std::nullopt},
      {R"({"state":"yes"})", std::nullopt, std::nullopt, std::nullopt},
      // Escapes, other characters and members, as JSON has them.
      {R"({"string":"a\"b\\c\/d\te","type":8})", "a\"b\\c/d\te", std::nullopt, std::nullopt},
      {R"({"string":"Caf\u00e9 \ud83c\udfb5"})", "Caf\u00e9 \U0001F3B5", std::nullopt, std::nullopt},
      {"{\"string\":\"Caf\u00e9\"}", "Caf\u00e9", std::nullopt, std::nullopt},
      {R"({"type":0,"value":-2.5e-1,"x":null,"y":"z"})", std::nullopt, -0.25, true},
      {R"({"value":1,"more":{"value":2},"list":[3]})", std::nullopt, 1.0, true},
      {R"({"value":18446744073709551616})", std::nullopt, 18446744073709551616.0, true},
      // A member named twice is the last one; not JSON, nothing.
      {R"({"value":1,"value":0})", std::nullopt, 0.0, false},
      {R"({"value":01})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"value":1.})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"value":1,})", std::nullopt, std::nullopt, std::nullopt},
      {"{\"string\":\"a\x01\"}", std::nullopt, std::nullopt, std::nullopt},
      {"{\"string\":\"\xc3\"}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"string":"\q"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_state_value_string(c.json), c.text) << c.json;
    EXPECT_EQ(parse_state_value_f64(c.json), c.number) << c.json;
    EXPECT_EQ(parse_state_value_bool(c.json), c.flag) << c.json;
  }
}

TEST(StateMapWire, StripNetPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"net://abc-123/Engine Library/Music/a.mp3", "/Engine Library/Music/a.mp3"},
      {"net://abc-123", "net://abc-123"},
      {"net:///x", "/x"},
      {"/media/usb/a.mp3", "/media/usb/a.mp3"},
      {"net:/", "net:/"},
      {"", ""},
  };
  // The prefix goes together with the host, up to the next slash, which stays as the start of the
  // path. With no slash after the host there is no path, and the text comes back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_net_prefix(in), out) << in;
}

TEST(FileTransferWire, Requests) {
  EXPECT_EQ(build_ft_request_sources(), cat({kFltx, u32(0), u32(2002), u32(0)}));
  EXPECT_EQ(build_ft_request_transfer_id("/a"), cat({kFltx, u32(0), u32(2004), ascii16("/a"), u32(0)}));
  // Every argument takes eight bytes, a zero word and then the number, so 7 ends up as seven zero
  // bytes and a 7.
  EXPECT_EQ(build_ft_request_chunks(7, 1, 9),
            cat({kFltx, u32(0), u32(2005), u32(0), u32(7), u32(0), u32(1), u32(0), u32(9)}));
  EXPECT_EQ(build_ft_signal_complete(), cat({kFltx, u32(0), u32(2006)}));
}

TEST(FileTransferWire, ParseByIdAndLength) {
  // Eight bytes, the least that can be told apart. Anything shorter gives Unknown 0xFFFF, a wrong
  // magic 0xFFFE, and a zero word with less than a whole id after it 0xFFFD. A second word that is
  // not zero is a time code, and what follows it is not looked at.
  const B hdr = cat({kFltx, u32(0)});
  struct Case {
    const char* what;
    B bytes;
    FtResponse expected;
  } cases[] = {
      {"7 bytes", cat({kFltx, {0, 0, 0}}), Unknown{0xFFFF}},
      {"wrong magic", cat({{'f', 'l', 't', 'y'}, u32(0), u32(2)}), Unknown{0xFFFE}},
      {"time code, whatever follows", cat({kFltx, u32(77), {1}}), Timecode{77}},
      {"11 bytes", cat({hdr, {0, 0, 0}}), Unknown{0xFFFD}},
      {"end of message", cat({hdr, u32(2)}), EndOfMessage{}},
      {"sources, short", cat({hdr, u32(3), {0, 0}}), SourceLocations{}},
      {"sources", cat({hdr, u32(3), u32(2), ascii16("sd"), ascii16("usb")}), SourceLocations{{"sd", "usb"}}},
      {"sources, count beyond the strings", cat({hdr, u32(3), u32(5), ascii16("sd"), {0, 0, 9}}),
       SourceLocations{{"sd"}}},
      {"sources, huge count", cat({hdr, u32(3), u32(0xFFFFFFFF), ascii16("a")}), SourceLocations{{"a"}}},
      {"transfer id", cat({hdr, u32(4), u32(0), u32(1000), u32(3)}), TransferId{1000, 3}},
      {"transfer id, 20 bytes", cat({hdr, u32(4), u32(0), u32(1000)}), TransferId{0, 0}},
      {"chunk, header only", cat({hdr, u32(5), u32(0), u32(64), u32(8)}), Chunk{64, 8, {}}},
      {"chunk", cat({hdr, u32(5), u32(0), u32(64), u32(99), {1, 2, 3}}), Chunk{64, 99, {1, 2, 3}}},
      {"chunk, short", cat({hdr, u32(5), u32(0)}), Chunk{}},
      {"disconnect", cat({hdr, u32(9)}), Disconnect{}},
      {"id 0", cat({hdr, u32(0)}), Unknown{0}},
      {"id 6", cat({hdr, u32(6)}), Unknown{6}},
      {"id 10", cat({hdr, u32(10)}), Unknown{10}},
  };
  // A known id with too short a body gives that type with empty fields, not Unknown: the transfer
  // id of 20 bytes lacks its last word and comes out as 0, 0. Counts and sizes in a frame are not
  // relied on. A source count of 5 or 0xFFFFFFFF stops at the strings present, and a chunk
  // claiming 99 bytes keeps the 3 it has.
  for (const auto& c : cases) EXPECT_EQ(parse_ft_frame(c.bytes), c.expected) << c.what;
}

TEST(FileTransferWire, DebuggingForm) {
  const std::pair<FtResponse, std::string> cases[] = {
      {Timecode{5}, "Timecode(5)"},
      {SourceLocations{{"sd", "a\"b"}}, R"(SourceLocations(["sd", "a\"b"]))"},
      {TransferId{10, 2}, "TransferId { file_size: 10, txid: 2 }"},
      {Chunk{1, 2, {7, 255}}, "Chunk { offset: 1, chunk_size: 2, data: [7, 255] }"},
      {EndOfMessage{}, "EndOfMessage"},
      {Disconnect{}, "Disconnect"},
      {Unknown{65535}, "Unknown(65535)"},
  };
  // Names are quoted and a quote inside one is escaped, so a device's name cannot blur where the
  // list ends.
  for (const auto& [r, text] : cases) EXPECT_EQ(describe(r), text);
}

// A chunk's data can be a whole frame of a device: its log form shows the
// first bytes and how many more there are, so one frame cannot become
// megabytes of log line, nor megabytes of formatting for a line the rate
// limit then drops.
TEST(FileTransferWire, DebuggingFormOfALargeChunkShowsItsFirstBytes) {
  // A chunk's header takes 24 bytes, so this is the data of a frame of 1,000,000 bytes.
  Bytes data(1'000'000 - 24, 200);
  // Numbering the first 40 bytes makes the cut visible: the form must stop after 31 although 32 to
  // 39 follow.
  for (std::size_t i = 0; i < 40; ++i) data[i] = static_cast<std::uint8_t>(i);
  const std::string text = describe(Chunk{4096, 4096, data});
  const std::string shown = text.substr(0, 300);
  EXPECT_LT(text.size(), 200u) << shown;
  EXPECT_TRUE(text.starts_with("Chunk { offset: 4096, chunk_size: 4096, data: [0, 1, 2, 3, ")) << shown;
  // 999976 bytes of data less the 32 shown leave 999944.
  EXPECT_TRUE(text.ends_with(", 31, ... 999944 more] }")) << shown;
  // Up to the shown count, the data is listed whole.
  const std::string whole = describe(Chunk{0, 32, Bytes(32, 9)});
  // Neither the offset 0 nor the size 32 contains a 9, so each 9 in the text is one listed byte.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '9'), 32) << whole;
  EXPECT_EQ(whole.find("more"), std::string::npos) << whole;
}

// The same for a list of sources: its first names, each cut to its first
// characters, and the count of the rest.
TEST(FileTransferWire, DebuggingFormOfManySourcesShowsTheFirst) {
  SourceLocations many;
  for (int i = 0; i < 1000; ++i) many.names.push_back("n" + std::to_string(i) + std::string(10'000, 'x'));
  // The first name opens with a character of two bytes in UTF-8, which must come out whole.
  many.names[0] = "\xc3\xa9" + std::string(200, 'e');
  const std::string text = describe(many);
  const std::string shown = text.substr(0, 300);
  // 1000 names less the 984 counted at the end are 16 shown. Uncut, those alone would be over
  // 150,000 characters, so the bound holds only if each name is shortened too.
  EXPECT_LT(text.size(), 4096u) << shown;
  EXPECT_TRUE(
      text.starts_with("SourceLocations([\"\xc3\xa9"
                       "eee"))
      << shown;
  EXPECT_NE(text.find("\"n1xxx"), std::string::npos) << shown;
  EXPECT_TRUE(text.ends_with(", ... 984 more])"))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
  // A short list is listed whole.
  EXPECT_EQ(describe(SourceLocations{{"a", std::string(128, 'b')}}),
            "SourceLocations([\"a\", \"" + std::string(128, 'b') + "\"])");
}

}  // namespace
}  // namespace stagelinq
