// Track key, payload identity and the cutting of payloads into chunk datagrams.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "qtn/messages.h"
#include "qtn/msgpack_writer.h"

namespace qtn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// False only when the digest is unavailable (an OpenSSL build without it).
bool digest(const EVP_MD* md, std::span<const std::uint8_t> in, unsigned char* out, unsigned int* out_len) {
  return md != nullptr && EVP_Digest(in.data(), in.size(), out, out_len, md, nullptr) == 1;
}

template <std::size_t N>
void hex_into(const unsigned char* bytes, char* out) {
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
}

std::optional<std::array<char, 32>> sha256_prefix_hex(std::span<const std::uint8_t> payload) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!digest(EVP_sha256(), payload, md, &len) || len < 16) return std::nullopt;
  std::array<char, 32> out{};
  hex_into<16>(md, out.data());
  return out;
}

}  // namespace

std::string track_key(std::string_view title) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(title.data());
  // MD5 is present in every OpenSSL we build against; without it no key can be
  // made and the empty text tells the caller so.
  if (!digest(EVP_md5(), {p, title.size()}, md, &len) || len != 16) return {};
  std::string out(32, '0');
  hex_into<16>(md, out.data());
  return out;
}

PayloadHash payload_hash(std::string_view key) {
  PayloadHash h{};
  std::copy_n(key.begin(), std::min(key.size(), h.size()), h.begin());
  return h;
}

std::array<char, 32> chunk_hash(std::span<const std::uint8_t> payload) {
  return sha256_prefix_hex(payload).value_or(std::array<char, 32>{});
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_chunks(
    std::uint8_t type_byte, std::string_view chunk_type, std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> out;
  if (payload.empty()) return out;
  const auto hash = sha256_prefix_hex(payload);
  if (!hash) return std::unexpected(std::string("marshal chunk 0: SHA-256 digest unavailable"));
  const auto hash_bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hash->data()), hash->size());

  const std::uint64_t total = payload.size();
  const auto total_packets = static_cast<std::uint32_t>((total + kChunkPieceSize - 1) / kChunkPieceSize);
  // Besides the chunk Type text and the piece: type byte 1, map header 1, the six keys 40, the
  // Type header at most 5, the Hash 34, the three integers at most 9 + 5 + 5 and the Data
  // header 3 (a piece is below 65,536 bytes) make at most 103 bytes, so each buffer is
  // allocated once.
  const std::size_t overhead = 103 + chunk_type.size();
  try {
    out.reserve(total_packets);
    for (std::uint32_t order = 0; order < total_packets; ++order) {
      const std::size_t begin = static_cast<std::size_t>(order) * kChunkPieceSize;
      const std::size_t end = std::min(payload.size(), begin + kChunkPieceSize);
      std::vector<std::uint8_t> dgram;
      dgram.reserve(overhead + (end - begin));
      dgram.push_back(type_byte);
      detail::Writer w(dgram);
      w.map(6);
      w.str("Type");
      w.str(chunk_type);
      w.str("Hash");
      w.bin(hash_bytes);
      w.str("Total");
      w.uint(total);
      w.str("Order");
      w.uint(order);
      w.str("TotalPackets");
      w.uint(total_packets);
      w.str("Data");
      w.bin(payload.subspan(begin, end - begin));
      out.push_back(std::move(dgram));
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("marshal chunk {}: {}", out.size(), e.what()));
  }
  return out;
}

}  // namespace qtn
