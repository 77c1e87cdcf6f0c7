// fake-qtn: listens like the QTN and prints one JSON line per datagram.
//
//   fake-qtn [--bind ADDR] [--port N] [--multicast [GROUP]] [--interface ADDR] [--count N]
//
// Each line: {"type":1,"from":"127.0.0.1:50123","size":130,"value":{...}} or,
// when the datagram does not decode, "error" in place of "value". Map keys stay
// in wire order; f32 and f64 both print as numbers; bin and ext payloads print
// as {"bin":"<hex>"} and {"ext":<type>,"data":"<hex>"}.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fake-qtn/fake_qtn.h"

namespace {

using Json = nlohmann::ordered_json;
using fake_qtn::Value;

// Two digits a byte, high half first: 0x0A gives "0a", and an empty payload gives "".
std::string hex(const fake_qtn::Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (const auto byte : b) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Calls itself for array elements, map keys and map values, so the call depth follows the nesting
// of the received value.
Json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::nil:
      return nullptr;
    case Value::Kind::boolean:
      return v.boolean;
    case Value::Kind::uint:
      return v.uint;
    case Value::Kind::sint:
      return v.sint;
    case Value::Kind::float32:
    case Value::Kind::float64:
      return v.number;  // NaN and infinities print as null
    case Value::Kind::str:
      return v.str;
    case Value::Kind::bin:
      return Json{{"bin", hex(v.bin)}};
    case Value::Kind::ext:
      // An ext payload sits in the same `bin` field as a bin value; `kind` tells the two apart.
      return Json{{"ext", v.ext_type}, {"data", hex(v.bin)}};
    case Value::Kind::array: {
      Json a = Json::array();
      for (const auto& e : v.array) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::map: {
      // One key that is not a string turns the whole map into pairs: {"map":[[1,"a"],["k",2]]}. An
      // empty map keeps the flag true and prints as {}.
      bool text_keys = true;
      for (const auto& e : v.map) text_keys = text_keys && e.key.kind == Value::Kind::str;
      if (text_keys) {
        Json o = Json::object();
        // A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 prints
        // {"a":3,"b":2}.
        for (const auto& e : v.map) o[e.key.str] = to_json(e.value);
        return o;
      }
      Json pairs = Json::array();
      // The explicit array() matters: from plain braces the library would make an object if key
      // and value were both two-element arrays starting with a string.
      for (const auto& e : v.map) pairs.push_back(Json::array({to_json(e.key), to_json(e.value)}));
      return Json{{"map", pairs}};
    }
  }
  return nullptr;
}

// Succeeds only if the whole text is digits and at most `max`, so "", "12x" and "-1" fail. `out`
// may be changed even on failure ("70000" against 65535), so use it only after true.
bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out <= max;
}

constexpr const char* kUsage =
    "usage: fake-qtn [--bind ADDR] [--port N] [--multicast [GROUP]] [--interface ADDR] [--count N]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fake_qtn::Options options;
  options.port = 3650;
  unsigned long count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A following word that starts with "--" counts as the next option. That lets --multicast go
    // without a group, as in "--multicast --count 5".
    const bool has_value = i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0;
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--bind" && has_value) {
      options.bind_address = argv[++i];
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], 65535, n)) {
      options.port = static_cast<std::uint16_t>(n);
      ++i;
    } else if (arg == "--multicast") {
      options.join_multicast = true;
      if (has_value) options.multicast_group = argv[++i];
    } else if (arg == "--interface" && has_value) {
      options.multicast_interface = argv[++i];
    } else if (arg == "--count" && has_value && parse_number(argv[i + 1], 1'000'000'000, n)) {
      count = n;
      ++i;
    } else {
      return usage();
    }
  }

  auto fake = fake_qtn::FakeQtn::start(options);
  if (!fake) {
    std::cerr << "fake-qtn: " << fake.error() << "\n";
    return 1;
  }
  // Goes to standard error, so that standard output carries nothing but the JSON lines.
  std::cerr << "fake-qtn: listening on " << options.bind_address << ":" << (*fake)->port() << "\n";

  // A count of 0 runs until the process is killed; `printed` then stays at 0.
  for (unsigned long printed = 0; count == 0 || printed < count;) {
    for (const auto& d : (*fake)->take_all(std::chrono::seconds(1))) {
      Json line = Json::object();
      line["type"] = d.type;
      line["from"] = d.from_ip + ":" + std::to_string(d.from_port);
      line["size"] = d.bytes.size();
      if (d.value) {
        line["value"] = to_json(*d.value);
      } else {
        line["error"] = d.error;
      }
      // Texts from the wire need not be UTF-8: replace what is not.
      std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
      // Ends in the middle of a batch if need be, so exactly `count` lines appear; the rest of
      // that batch is not printed.
      if (count != 0 && ++printed == count) break;
    }
  }
  return 0;
}
