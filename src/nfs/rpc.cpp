/*
 * Builds call messages and takes replies apart in memory, keeping no state between calls. Both
 * result parsers go through parse_reply first: it checks the message headers and gives the offset
 * where the results start, and the parser then checks the procedure's own status word there.
 * Lengths read from a datagram are rounded in 64 bits and held against the bytes present before
 * they are used. Names cross between UTF-8 and UTF-16LE in enc16 and dec16.
 */
#include "nfs/rpc.h"

#include <fmt/format.h>

#include "rt/bytes.h"
#include "rt/utf.h"

namespace nfs {

namespace {

constexpr std::uint32_t kMsgCall = 0;
constexpr std::uint32_t kMsgReply = 1;
constexpr std::uint32_t kRpcVersion = 2;
constexpr std::size_t kReplyMinBytes = 24;
constexpr std::size_t kVerifierLengthOffset = 16;

// Works in 64 bits so that a length near the 32-bit limit cannot wrap: 5 gives 8, 8 stays 8, and
// 0xFFFFFFFF gives 0x100000000 instead of 0.
constexpr std::uint64_t round4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

}  // namespace

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// `data` must not view `out`, which may reallocate as it grows. Five bytes of data append 12: the
// count, the bytes and three zeros.
void put_xdr_opaque(Bytes& out, ByteSpan data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (round4(data.size()) - data.size()), 0);
}

Bytes encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                  ByteSpan args) {
  Bytes out;
  out.reserve(kCallHeaderBytes + round4(args.size()));
  for (std::uint32_t w : {xid, kMsgCall, kRpcVersion, program, version, procedure, kAuthUnix,
                          kAuthUnixBodyBytes, kAuthStamp, 0u, 0u, 0u, 0u, 0u, 0u}) {
    put_be32(out, w);
  }
  // No count goes ahead of the arguments, unlike in put_xdr_opaque: the caller must have laid them
  // out as XDR already.
  out.insert(out.end(), args.begin(), args.end());
  out.resize(out.size() + (round4(args.size()) - args.size()), 0);
  return out;
}

std::expected<std::size_t, std::string> parse_reply(ByteSpan reply) {
  if (reply.size() < kReplyMinBytes)
    return std::unexpected(fmt::format("reply too short: {} bytes", reply.size()));
  rt::FieldReader r(reply);
  if (r.be32(4) != kMsgReply) return std::unexpected("not a REPLY");
  if (r.be32(8) != 0) return std::unexpected("RPC rejected");
  const std::uint64_t verifier = round4(r.be32(kVerifierLengthOffset));
  if (reply.size() < kReplyMinBytes + verifier) return std::unexpected("reply truncated");
  // An 8-byte verifier puts the accept status at 28 and the results at 32; an empty one leaves
  // them at 20 and 24.
  const std::size_t accept_at = static_cast<std::size_t>(20 + verifier);
  if (r.be32(accept_at) != 0) return std::unexpected("RPC accept error");
  return accept_at + 4;
}

FileAttr parse_attr(ByteSpan block) {
  if (block.size() < kAttrBytes) return {};
  rt::FieldReader r(block);
  return FileAttr{r.be32(kAttrTypeOffset),         r.be32(kAttrModeOffset),
                  r.be32(kAttrSizeOffset),         r.be32(kAttrFileIdOffset),
                  r.be32(kAttrMtimeSecondsOffset), r.be32(kAttrMtimeUsecondsOffset)};
}

std::expected<ByteSpan, std::string> parse_read_data(ByteSpan reply) {
  const auto at = parse_reply(reply);
  if (!at) return std::unexpected(at.error());
  const ByteSpan res = reply.subspan(*at);
  if (res.size() < 4) return std::unexpected("read reply truncated");
  if (*rt::be32_at(res, 0) != 0) return std::unexpected("read failed");
  if (res.size() < kReadDataOffset) return std::unexpected("read data length missing");
  const std::uint64_t announced = *rt::be32_at(res, kReadLengthOffset);
  // A datagram holding fewer bytes than announced gives the bytes present.
  const std::uint64_t present = res.size() - kReadDataOffset;
  return res.subspan(kReadDataOffset, static_cast<std::size_t>(std::min(announced, present)));
}

std::expected<DirPage, std::string> parse_read_dir(ByteSpan reply) {
  const auto at = parse_reply(reply);
  if (!at) return std::unexpected(at.error());
  const ByteSpan res = reply.subspan(*at);
  if (res.size() < 4) return std::unexpected("readdir reply truncated");
  if (*rt::be32_at(res, 0) != 0) return std::unexpected("readdir failed");
  DirPage page;
  std::size_t pos = 4;
  // With a 10-byte name in the first entry, the value-follows word is at 4, the file id at 8, the
  // name length at 12, the name at 16, the cookie at 28 after two fill bytes, and the next entry
  // at 32.
  while (true) {
    const auto follows = rt::be32_at(res, pos);
    if (!follows) return page;  // ended inside the list: keep what is complete
    if (*follows == 0) {
      const auto eof = rt::be32_at(res, pos + 4);
      // read_dir_limited resumes from the last entry's cookie, so a page without entries must not
      // claim that more follows. A missing end word also leaves this false.
      page.more = eof && *eof == 0 && !page.entries.empty();
      return page;
    }
    const auto file_id = rt::be32_at(res, pos + 4);
    const auto name_len = rt::be32_at(res, pos + 8);
    if (!file_id || !name_len) return page;
    const std::uint64_t name_at = pos + 12;
    const std::uint64_t cookie_at = name_at + round4(*name_len);
    const auto name = rt::slice_at(res, name_at, *name_len);
    const auto cookie =
        cookie_at <= res.size() ? rt::be32_at(res, static_cast<std::size_t>(cookie_at)) : std::nullopt;
    if (!name || !cookie) return page;
    page.entries.push_back(DirEntry{dec16(*name), *file_id, *cookie});
    pos = static_cast<std::size_t>(cookie_at + 4);
  }
}

Bytes enc16(std::string_view text) {
  const auto units = rt::utf8_to_utf16(text);
  Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::string dec16(ByteSpan bytes) {
  // Zero bytes go in pairs so that the high byte of a last ASCII character stays: 41 00 00 00
  // becomes 41 00, not 41.
  std::size_t n = bytes.size();
  while (n >= 2 && bytes[n - 1] == 0 && bytes[n - 2] == 0) n -= 2;
  return rt::utf16_bytes_to_utf8(bytes.first(n), true);
}

std::string path_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

}  // namespace nfs
