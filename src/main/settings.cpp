#include "main/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "rt/escape.h"
#include "rt/log.h"

namespace settings {

std::string default_protocol_mode() { return "pioneer"; }
std::string default_link_id_mode() { return "auto"; }

namespace {

// A settings file is a few hundred bytes; the cap only keeps a wrong path
// (a huge file) from being read into memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

enum Field : std::size_t {
  kQtnPort,
  kQtnIp,
  kProdjlinkIp,
  kUseNfs,
  kDeckShift,
  kProtocolMode,
  kUseMulticast,
  kLinkIdMode,
  kLinkId,
  kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kKeys = {"qtn_port",      "qtn_ip",       "prodjlink_ip",
                                                             "use_nfs",       "deck_shift",   "protocol_mode",
                                                             "use_multicast", "link_id_mode", "link_id"};
// Required keys, in the order in which a missing one is reported.
constexpr std::size_t kRequired = 3;
constexpr std::string_view kExpectedStruct = "struct Settings";
constexpr std::string_view kExpectedLength = "struct Settings with 9 elements";

std::string_view expectation(std::size_t field) {
  switch (field) {
    case kQtnPort:
      return "u16";
    case kLinkId:
      return "u8";
    case kUseNfs:
    case kDeckShift:
    case kUseMulticast:
      return "a boolean";
    default:
      return "a string";
  }
}

// Line and column of the reader, 1-based line, column = bytes read on the line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Walks the text for the JSON reader and counts lines and columns as it goes,
// so that errors found by the SAX handler carry a position too.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Position* pos) : p_(p), pos_(pos) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (*p_ == '\n') {
      ++pos_->line;
      pos_->column = 0;
    } else {
      ++pos_->column;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  Position* pos_ = nullptr;
};

// One scalar JSON value as the SAX reader hands it over.
struct Scalar {
  enum Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString } kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string text;  // raw number text for floats, the value for strings
};

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::kNull:
      return "null";
    case Scalar::kBool:
      return fmt::format("boolean `{}`", v.b);
    case Scalar::kSigned:
      return fmt::format("integer `{}`", v.i);
    case Scalar::kUnsigned:
      return fmt::format("integer `{}`", v.u);
    case Scalar::kFloat:
      return fmt::format("floating point `{}`", v.text);
    case Scalar::kString:
      return "string " + rt::debug_quoted(v.text);
  }
  return {};
}

using Json = nlohmann::json;

class Reader {
 public:
  explicit Reader(const Position& pos) : pos_(pos) {}

  Settings result;
  std::optional<std::string> error;
  bool unknown_keys = false;  // the object holds keys that are not the nine

  bool null() { return scalar({Scalar::kNull, false, 0, 0, {}}); }
  bool boolean(bool v) { return scalar({Scalar::kBool, v, 0, 0, {}}); }
  bool number_integer(std::int64_t v) { return scalar({Scalar::kSigned, false, v, 0, {}}); }
  bool number_unsigned(std::uint64_t v) { return scalar({Scalar::kUnsigned, false, 0, v, {}}); }
  bool number_float(double, const std::string& raw) { return scalar({Scalar::kFloat, false, 0, 0, raw}); }
  bool string(std::string& v) { return scalar({Scalar::kString, false, 0, 0, std::move(v)}); }
  bool binary(Json::binary_t&) { return fail("invalid type: byte array, expected a JSON value"); }

  bool start_object(std::size_t) { return open_container("map"); }
  bool start_array(std::size_t) { return open_container("sequence"); }
  bool end_object() { return close_container(); }
  bool end_array() { return close_container(); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    const auto it = std::find(kKeys.begin(), kKeys.end(), k);
    if (it == kKeys.end()) {
      skip_next_ = true;
      unknown_keys = true;
      return true;
    }
    const auto f = static_cast<std::size_t>(it - kKeys.begin());
    if (seen_[f]) return fail(fmt::format("duplicate field `{}`", k));
    seen_[f] = true;
    pending_ = f;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Keep the reader's own description, without its prefix and position.
    std::string_view what = ex.what();
    if (const auto at = what.find("parse error"); at != std::string_view::npos) {
      what.remove_prefix(at);
      if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return fail(std::string(what));
  }

 private:
  enum class Form { kNone, kObject, kArray };

  bool fail(std::string message) {
    if (!error) error = fmt::format("{} at line {} column {}", message, pos_.line, pos_.column);
    return false;
  }

  // The field the next value belongs to, or nullopt when it is to be dropped.
  std::expected<std::optional<std::size_t>, bool> next_field() {
    if (form_ == Form::kObject) {
      if (skip_next_) {
        skip_next_ = false;
        return std::nullopt;
      }
      return pending_;
    }
    if (index_ >= kFieldCount)
      return std::unexpected(
          fail(fmt::format("invalid length {}, expected {}", index_ + 1, kExpectedLength)));
    return index_++;
  }

  bool open_container(std::string_view what) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (form_ == Form::kNone) {
      form_ = what == "map" ? Form::kObject : Form::kArray;
      return true;
    }
    auto field = next_field();
    if (!field) return false;
    if (!*field) {
      skip_ = 1;
      return true;
    }
    return fail(fmt::format("invalid type: {}, expected {}", what, expectation(**field)));
  }

  bool close_container() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (form_ == Form::kObject) {
      for (std::size_t f = 0; f < kRequired; ++f)
        if (!seen_[f]) return fail(fmt::format("missing field `{}`", kKeys[f]));
    } else if (index_ < kRequired) {
      return fail(fmt::format("invalid length {}, expected {}", index_, kExpectedLength));
    }
    return true;
  }

  bool scalar(Scalar v) {
    if (skip_ > 0) return true;
    if (form_ == Form::kNone)
      return fail(fmt::format("invalid type: {}, expected {}", describe(v), kExpectedStruct));
    auto field = next_field();
    if (!field) return false;
    if (!*field) return true;
    return assign(**field, std::move(v));
  }

  bool assign(std::size_t f, Scalar v) {
    const auto wrong_type = [&] {
      return fail(fmt::format("invalid type: {}, expected {}", describe(v), expectation(f)));
    };
    switch (f) {
      case kQtnPort:
      case kLinkId: {
        if (v.kind != Scalar::kSigned && v.kind != Scalar::kUnsigned) return wrong_type();
        const std::uint64_t max = f == kQtnPort ? 0xffff : 0xff;
        // nlohmann reports non-negative numbers as unsigned; a signed value is below zero
        // except for "-0".
        const bool in_range = v.kind == Scalar::kUnsigned ? v.u <= max : v.i == 0;
        if (!in_range)
          return fail(fmt::format("invalid value: {}, expected {}", describe(v), expectation(f)));
        const std::uint64_t n = v.kind == Scalar::kUnsigned ? v.u : 0;
        if (f == kQtnPort)
          result.qtn_port = static_cast<std::uint16_t>(n);
        else
          result.link_id = static_cast<std::uint8_t>(n);
        return true;
      }
      case kUseNfs:
      case kDeckShift:
      case kUseMulticast: {
        if (v.kind != Scalar::kBool) return wrong_type();
        (f == kUseNfs ? result.use_nfs : f == kDeckShift ? result.deck_shift : result.use_multicast) = v.b;
        return true;
      }
      default: {
        if (v.kind != Scalar::kString) return wrong_type();
        std::string& dst = f == kQtnIp          ? result.qtn_ip
                           : f == kProdjlinkIp  ? result.prodjlink_ip
                           : f == kProtocolMode ? result.protocol_mode
                                                : result.link_id_mode;
        dst = std::move(v.text);
        return true;
      }
    }
  }

  const Position& pos_;
  Form form_ = Form::kNone;
  int skip_ = 0;  // container depth inside a dropped value
  bool skip_next_ = false;
  std::optional<std::size_t> pending_;
  std::bitset<kFieldCount> seen_;
  std::size_t index_ = 0;
};

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<Settings, std::string> parse(std::string_view text) {
  Position pos;
  Reader reader(pos);
  const CountingIterator first(text.data(), &pos), last(text.data() + text.size(), &pos);
  const bool ok = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || reader.error) return std::unexpected(reader.error.value_or("malformed settings"));
  if (reader.unknown_keys) {
    // The text is valid JSON by now; read it once more as a tree for the keys of a newer version.
    const auto tree = nlohmann::ordered_json::parse(text, nullptr, false);
    if (tree.is_object()) {
      for (const auto& [key, value] : tree.items()) {
        if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) continue;
        // Only text that is not UTF-8 cannot be written again; such a key is left out.
        try {
          std::string json = value.dump(2);
          // Nested lines indented one step more than the key's own.
          for (std::size_t at = 0; (at = json.find('\n', at)) != std::string::npos; at += 3)
            json.replace(at, 1, "\n  ");
          (void)Json(key).dump();
          reader.result.other_keys.emplace_back(key, std::move(json));
        } catch (const Json::exception&) {
        }
      }
    }
  }
  return reader.result;
}

std::expected<std::string, std::string> serialize(const Settings& s) {
  const auto quoted = [](std::string_view key,
                         const std::string& v) -> std::expected<std::string, std::string> {
    try {
      return Json(v).dump();
    } catch (const Json::exception&) {
      return std::unexpected(fmt::format("`{}` is not valid UTF-8", key));
    }
  };
  std::array<std::string, kFieldCount> values;
  values[kQtnPort] = std::to_string(s.qtn_port);
  values[kUseNfs] = s.use_nfs ? "true" : "false";
  values[kDeckShift] = s.deck_shift ? "true" : "false";
  values[kUseMulticast] = s.use_multicast ? "true" : "false";
  values[kLinkId] = std::to_string(s.link_id);
  const std::pair<Field, const std::string*> texts[] = {{kQtnIp, &s.qtn_ip},
                                                        {kProdjlinkIp, &s.prodjlink_ip},
                                                        {kProtocolMode, &s.protocol_mode},
                                                        {kLinkIdMode, &s.link_id_mode}};
  for (const auto& [f, v] : texts) {
    auto q = quoted(kKeys[f], *v);
    if (!q) return std::unexpected(q.error());
    values[f] = std::move(*q);
  }
  std::string out = "{";
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    out += f == 0 ? "\n  \"" : ",\n  \"";
    out += kKeys[f];
    out += "\": ";
    out += values[f];
  }
  for (const auto& [key, json] : s.other_keys) {
    std::string quoted_key;
    try {
      quoted_key = Json(key).dump();
    } catch (const Json::exception&) {
      continue;
    }
    out += ",\n  " + quoted_key + ": " + json;
  }
  out += "\n}";
  return out;
}

std::expected<Settings, std::string> Settings::load_from_file(const std::filesystem::path& path) {
  // Nothing at the name (a link counts as something, and is refused below).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Settings{};
  auto bytes = platform::read_own_file(path.string(), kMaxFileBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case platform::ReadError::kTooLarge:
        return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxFileBytes));
      case platform::ReadError::kRead:
        return std::unexpected(os_error("cannot read", path, e.error));
      case platform::ReadError::kOpen:
      case platform::ReadError::kNotRegular:
        return std::unexpected(fmt::format("cannot open {}: {}", path.string(), e.text(kMaxFileBytes)));
    }
  }
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> Settings::save_to_file(const std::filesystem::path& path) const {
  auto text = serialize(*this);
  if (!text) return std::unexpected(text.error());

  // A file that could not be written in place is not replaced behind its mode
  // (or its owner's, or a read-only mount's) back: the save fails as a write
  // into it would. Asked of the system, so the file is not even opened.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return std::unexpected(os_error("cannot write", path, errno));

  static std::atomic<unsigned> counter{0};
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const auto tmp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++);

  // Errors name the settings file, never the temporary one: its name changes on
  // every try, and the log tells each distinct failure once.
  // Created with 0666 so that the process's mask applies, as for a new file; an
  // existing file keeps the mode its owner gave it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(os_error("cannot create a temporary file for", path, errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);

  // On any failure the temporary file goes and the old file stays as it was.
  const auto give_up = [&](std::string_view what, bool close_fd) {
    const int err = errno;
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(what, path, err));
  };
  if (!write_all(fd, *text)) return give_up("cannot write", true);
  if (::fsync(fd) != 0) return give_up("cannot sync", true);
  if (::close(fd) != 0) return give_up("cannot write", false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up("cannot replace", false);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

StartSettings load_or_set_aside(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point now) {
  StartSettings out;
  auto loaded = Settings::load_from_file(path);
  if (loaded) {
    out.settings = std::move(*loaded);
    return out;
  }
  out.problem = loaded.error();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &local);
  const std::string base = path.filename().string() + ".unreadable-" + date;
  for (int n = 1; n < 100; ++n) {
    auto to = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over an earlier one: a file set aside is the user's to look at.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      out.kept_as = std::move(to);
      return out;
    }
    if (errno != EEXIST) break;
  }
  out.keep_error = std::strerror(errno);
  return out;
}

std::string StartSettings::notice(const std::filesystem::path& path) const {
  if (problem.empty()) return {};
  if (!kept_as.empty())
    return fmt::format(
        "The settings file could not be read, so the program started with the default settings. The "
        "unreadable file was kept as {} in {}. ({})",
        kept_as.filename().string(), kept_as.parent_path().string(), problem);
  return fmt::format(
      "The settings file {} could not be read, so the program started with the default settings; it "
      "could not be set aside ({}), and the next change of a setting replaces it. ({})",
      path.string(), keep_error, problem);
}

void SaveFailureLog::report(const std::expected<void, std::string>& result,
                            const std::filesystem::path& path) {
  if (result) {
    last_error_.reset();
    return;
  }
  // Distinct by the file and the error: the same failure again says nothing new.
  auto failure = std::make_pair(path.string(), result.error());
  if (last_error_ == failure) return;
  last_error_ = std::move(failure);
  VB_WARN(rt::module_log("settings"), "Could not save the settings to {}: {}", path.string(), result.error());
}

}  // namespace settings
