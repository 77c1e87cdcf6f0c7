#include "stagelinq/service_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "rt/bytes.h"
#include "rt/escape.h"
#include "rt/json_nesting.h"

namespace stagelinq {

namespace {

// What the log forms list of a device's answer: a chunk's first data bytes,
// the first sources and the first bytes of each.
constexpr std::size_t kDescribedChunkBytes = 32;
constexpr std::size_t kDescribedSources = 16;
constexpr std::size_t kDescribedNameBytes = 128;

bool has_magic(ByteSpan b, std::string_view magic) {
  return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

rt::ByteWriter ft_header(std::uint32_t id, std::size_t reserve) {
  rt::ByteWriter w(reserve);
  w.text(kFileTransferMagic).be32(0).be32(id);
  return w;
}

// The JSON object of a value text, or nothing.
std::optional<nlohmann::json> json_object(std::string_view text) {
  if (!rt::json_nesting_within(text, kMaxStateValueNesting)) return std::nullopt;
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

Bytes build_statemap_subscribe(std::string_view path, std::uint32_t trailing) {
  rt::ByteWriter w(16 + 2 * path.size());
  w.text(kStateMapMagic).be32(kStateMapSubscribe).bytes(encode_network_string(path)).be32(trailing);
  return w.take();
}

std::optional<std::pair<std::string, std::string>> parse_statemap_message(ByteSpan payload) {
  if (payload.size() < 8 || !has_magic(payload, kStateMapMagic)) return std::nullopt;
  if (rt::be32_at(payload, 4) != 0u) return std::nullopt;
  auto path = decode_network_string(payload.subspan(8));
  if (!path) return std::nullopt;
  auto value = decode_network_string(payload.subspan(8 + path->consumed));
  if (!value) return std::nullopt;
  return std::make_pair(std::move(path->text), std::move(value->text));
}

std::optional<std::pair<std::string, std::uint32_t>> parse_statemap_subscribe(ByteSpan payload) {
  if (payload.size() < 8 || !has_magic(payload, kStateMapMagic)) return std::nullopt;
  if (rt::be32_at(payload, 4) != kStateMapSubscribe) return std::nullopt;
  auto path = decode_network_string(payload.subspan(8));
  if (!path) return std::nullopt;
  const std::size_t end = 8 + path->consumed;
  const auto interval = rt::be32_at(payload, end);
  if (!interval || payload.size() != end + 4) return std::nullopt;
  return std::make_pair(std::move(path->text), *interval);
}

std::optional<std::string> parse_state_value_string(std::string_view text) {
  auto j = json_object(text);
  if (!j) return std::nullopt;
  auto it = j->find("string");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> parse_state_value_f64(std::string_view text) {
  auto j = json_object(text);
  if (!j) return std::nullopt;
  auto it = j->find("value");
  if (it == j->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> parse_state_value_bool(std::string_view text) {
  auto j = json_object(text);
  if (!j) return std::nullopt;
  if (auto it = j->find("state"); it != j->end() && it->is_boolean()) return it->get<bool>();
  if (auto it = j->find("value"); it != j->end() && it->is_number()) return it->get<double>() != 0.0;
  return std::nullopt;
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
  auto w = ft_header(kFtRequestTransferId, 20 + 2 * path.size());
  w.bytes(encode_network_string(path)).be32(0);
  return w.take();
}

Bytes build_ft_request_chunks(std::uint32_t txid, std::uint32_t first_chunk, std::uint32_t last_chunk) {
  auto w = ft_header(kFtRequestChunks, 36);
  w.be32(0).be32(txid).be32(0).be32(first_chunk).be32(0).be32(last_chunk);
  return w.take();
}

Bytes build_ft_signal_complete() { return ft_header(kFtSignalComplete, 12).take(); }

FtResponse parse_ft_frame(ByteSpan p) {
  if (p.size() < 8) return Unknown{kFtTooShort};
  if (!has_magic(p, kFileTransferMagic)) return Unknown{kFtBadMagic};
  rt::FieldReader r(p);
  if (const auto word = r.be32(4); word != 0) return Timecode{word};
  if (p.size() < 12) return Unknown{kFtNoMessageId};
  const std::uint32_t id = r.be32(8);
  switch (id) {
    case 2:
      return EndOfMessage{};
    case 3: {
      SourceLocations s;
      if (p.size() < 16) return s;
      const std::uint32_t count = r.be32(12);
      std::size_t pos = 16;
      // Each string takes at least 4 bytes, so the payload bounds the loop.
      for (std::uint32_t k = 0; k < count && pos < p.size(); ++k) {
        auto d = decode_network_string(p.subspan(pos));
        if (!d) break;
        s.names.push_back(std::move(d->text));
        pos += d->consumed;
      }
      return s;
    }
    case 4:
      if (p.size() < 24) return TransferId{};
      return TransferId{r.be32(16), r.be32(20)};
    case 5:
      if (p.size() < 24) return Chunk{};
      return Chunk{r.be32(16), r.be32(20), Bytes(p.begin() + 24, p.end())};
    case 9:
      return Disconnect{};
    default:
      return Unknown{id};
  }
}

std::string describe(const FtResponse& response) {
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
            std::size_t cut = kDescribedNameBytes;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            out += rt::debug_quoted(name.substr(0, cut));
            out += "...";
          }
          if (shown < v.names.size()) out += fmt::format(", ... {} more", v.names.size() - shown);
          return out + "])";
        } else if constexpr (std::is_same_v<T, TransferId>) {
          return fmt::format("TransferId {{ file_size: {}, txid: {} }}", v.file_size, v.txid);
        } else if constexpr (std::is_same_v<T, Chunk>) {
          // A chunk's data may be a whole frame: the line shows its first bytes and the count of the rest.
          if (v.data.size() <= kDescribedChunkBytes)
            return fmt::format("Chunk {{ offset: {}, chunk_size: {}, data: [{}] }}", v.offset, v.chunk_size,
                               fmt::join(v.data, ", "));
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
