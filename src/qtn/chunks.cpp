// Track key, payload identity and the cutting of payloads into chunk datagrams.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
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

// Writes exactly 2 * N lowercase digits, high nibble first, and no terminator: the byte 0x3f
// becomes "3f". `bytes` needs N readable bytes and `out` room for 2 * N chars.
template <std::size_t N>
void hex_into(const unsigned char* bytes, char* out) {
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
}

// Hashes the parts as if they were one buffer, so scattered data needs no copy and the boundaries
// between parts do not affect the result. The first 16 digest bytes become the 32 hex characters.
std::optional<std::array<char, 32>> sha256_prefix_hex(std::span<const std::span<const std::uint8_t>> parts) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha = EVP_sha256();
  EVP_MD_CTX* ctx = sha ? EVP_MD_CTX_new() : nullptr;
  if (!ctx) return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, sha, nullptr) == 1;
  // After a failure the remaining updates are skipped, but control still reaches the free below.
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) return std::nullopt;
  std::array<char, 32> out{};
  hex_into<16>(md, out.data());
  return out;
}

std::optional<std::array<char, 32>> sha256_prefix_hex(std::span<const std::uint8_t> payload) {
  const std::span<const std::uint8_t> one[] = {payload};
  return sha256_prefix_hex(std::span<const std::span<const std::uint8_t>>(one));
}

}  // namespace

// Hashes the title's bytes as given, so titles differing in case or a single space get different
// keys. An empty title still has a key.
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

// A key longer than the hash is cut and a shorter one leaves zeros at the end.
PayloadHash payload_hash(std::string_view key) {
  PayloadHash h{};
  std::copy_n(key.begin(), std::min(key.size(), h.size()), h.begin());
  return h;
}

// Gives a zeroed hash when the digest fails, where waveform_chunk_hash and ChunkCutter::create
// return an error.
ChunkHash chunk_hash(std::span<const std::uint8_t> payload) {
  return sha256_prefix_hex(payload).value_or(ChunkHash{});
}

std::expected<ChunkHash, std::string> waveform_chunk_hash(const PayloadHash& hash,
                                                          std::span<const std::uint8_t> waveform,
                                                          bool replace) {
  // The frame needs only the waveform's size; the waveform's bytes belong between head and tail,
  // the order in which they are hashed below.
  auto frame = encode_waveform_frame(hash, waveform.size(), replace);
  if (!frame) return std::unexpected("marshal chunk 0: " + frame.error());
  const std::span<const std::uint8_t> parts[] = {frame->head, waveform, frame->tail};
  const auto out = sha256_prefix_hex(std::span<const std::span<const std::uint8_t>>(parts));
  if (!out) return std::unexpected(std::string("marshal chunk 0: SHA-256 digest unavailable"));
  return *out;
}

// The cutter keeps views of the parts, not copies, so their buffers must outlive it. A hash passed
// in is used unchecked and saves a pass over the payload.
std::expected<ChunkCutter, std::string> ChunkCutter::create(std::uint8_t type_byte, std::string chunk_type,
                                                            std::vector<std::span<const std::uint8_t>> parts,
                                                            std::optional<ChunkHash> hash) {
  ChunkCutter c;
  c.type_byte_ = type_byte;
  c.chunk_type_ = std::move(chunk_type);
  c.parts_ = std::move(parts);
  for (const auto& p : c.parts_) c.total_ += p.size();
  // An empty payload returns before hash and packet count are set, so both keep their initial
  // values.
  if (c.total_ == 0) return c;
  // The hash covers the whole payload, so all datagrams of one cutter carry the same Hash.
  if (!hash) hash = sha256_prefix_hex(std::span<const std::span<const std::uint8_t>>(c.parts_));
  if (!hash) return std::unexpected(std::string("marshal chunk 0: SHA-256 digest unavailable"));
  c.hash_ = *hash;
  // Rounds up: one byte more than a full piece makes two packets.
  const std::uint64_t packets = (c.total_ + kChunkPieceSize - 1) / kChunkPieceSize;
  if (packets > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("marshal chunk 0: payload too large"));
  c.total_packets_ = static_cast<std::uint32_t>(packets);
  return c;
}

// `order` counts from 0 and must stay below total_packets_, or begin can pass total_ and end -
// begin wraps. Use `out` only on success; a failure can leave it partly written.
std::expected<void, std::string> ChunkCutter::build(std::uint32_t order,
                                                    std::vector<std::uint8_t>& out) const {
  out.clear();
  const std::uint64_t begin = static_cast<std::uint64_t>(order) * kChunkPieceSize;
  const std::uint64_t end = std::min<std::uint64_t>(total_, begin + kChunkPieceSize);
  // Besides the chunk Type text and the piece: type byte 1, map header 1, the six keys 40, the
  // Type header at most 5, the Hash 34, the three integers at most 9 + 5 + 5 and the Data
  // header 3 (a piece is below 65,536 bytes) make at most 103 bytes, so each buffer is
  // allocated once.
  const std::size_t overhead = 103 + chunk_type_.size();
  try {
    out.reserve(overhead + static_cast<std::size_t>(end - begin));
    // This byte precedes the msgpack map and is not part of it, so decode_binary_message must be
    // given the bytes after it.
    out.push_back(type_byte_);
    detail::Writer w(out);
    // The count must match the key and value pairs written below, whose names are those in
    // decode.cpp's kBinaryFields.
    w.map(6);
    w.str("Type");
    w.str(chunk_type_);
    w.str("Hash");
    w.bin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hash_.data()), hash_.size()));
    w.str("Total");
    w.uint(total_);
    w.str("Order");
    w.uint(order);
    w.str("TotalPackets");
    w.uint(total_packets_);
    w.str("Data");
    // Announces the length only; the raw writes in the loop must add up to exactly end - begin.
    w.bin_header(static_cast<std::size_t>(end - begin));
    // The piece [begin, end) of the parts' concatenation.
    std::uint64_t at = 0;
    for (const auto& p : parts_) {
      const std::uint64_t p_end = at + p.size();
      // Takes the overlap of part and piece. With a piece size of 12, order 1 covers [12, 24): of
      // parts of 20, 100 and 5 bytes, the first gives its bytes 12..19, the second 0..3, the third
      // nothing.
      if (p_end > begin && at < end) {
        const std::uint64_t from = std::max(begin, at) - at;
        const std::uint64_t to = std::min(end, p_end) - at;
        w.raw(p.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
      }
      at = p_end;
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("marshal chunk {}: {}", order, e.what()));
  }
  return {};
}

// Holds all datagrams in memory at once. The first chunk that fails discards those already built.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_chunks(
    std::uint8_t type_byte, std::string_view chunk_type, std::span<const std::uint8_t> payload) {
  auto cutter = ChunkCutter::create(type_byte, std::string(chunk_type), {payload});
  if (!cutter) return std::unexpected(std::move(cutter.error()));
  std::vector<std::vector<std::uint8_t>> out;
  try {
    out.reserve(cutter->count());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("marshal chunk 0: {}", e.what()));
  }
  for (std::uint32_t order = 0; order < cutter->count(); ++order) {
    std::vector<std::uint8_t> dgram;
    if (auto ok = cutter->build(order, dgram); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(dgram));
  }
  return out;
}

}  // namespace qtn
