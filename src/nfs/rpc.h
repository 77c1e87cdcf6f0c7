#pragma once
// ONC RPC version 2 messages and the NFS version 2 / MOUNT version 1 / portmapper
// argument and result layouts that the bridge uses. Pure functions only.
//
// Call message (all words unsigned 32-bit big-endian):
//
//   offset  field
//   0       xid
//   4       message type 0 (CALL)
//   8       RPC version 2
//   12      program
//   16      program version
//   20      procedure
//   24      credential flavour 1 (AUTH_UNIX), body length 20 at 28
//   32      stamp 0xDEADBEEF, machine name length 0, uid 0, gid 0, aux gids 0
//   52      verifier flavour 0 (AUTH_NULL), length 0 at 56
//   60      procedure arguments, zero-filled to a multiple of four
//
// Reply message: xid, message type 1 at 4, reply status 0 at 8, verifier
// flavour at 12, verifier length L at 16, verifier body (L rounded up to four),
// accept status at 20 + L', results at 24 + L'.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nfs {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kPortmapVersion = 2;
inline constexpr std::uint32_t kProcGetPort = 3;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kMountVersion = 1;
inline constexpr std::uint32_t kProcMnt = 1;
inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kNfsVersion = 2;
inline constexpr std::uint32_t kProcGetAttr = 1;
inline constexpr std::uint32_t kProcLookup = 4;
inline constexpr std::uint32_t kProcRead = 6;
inline constexpr std::uint32_t kProcReadDir = 16;
inline constexpr std::uint32_t kProtoUdp = 17;
inline constexpr std::uint16_t kPortmapPort = 111;

inline constexpr std::size_t kCallHeaderBytes = 60;
inline constexpr std::uint32_t kAuthUnix = 1;
inline constexpr std::uint32_t kAuthUnixBodyBytes = 20;
inline constexpr std::uint32_t kAuthStamp = 0xDEADBEEF;

inline constexpr std::size_t kHandleBytes = 32;
inline constexpr std::size_t kAttrBytes = 68;
inline constexpr std::uint32_t kTypeDirectory = 2;
// Largest reply the bridge asks for: an 8192-byte READ with its headers.
inline constexpr std::size_t kReceiveBufferBytes = 9216;

// Offsets inside the 68-byte attribute block.
inline constexpr std::size_t kAttrTypeOffset = 0;
inline constexpr std::size_t kAttrModeOffset = 4;
inline constexpr std::size_t kAttrSizeOffset = 20;
inline constexpr std::size_t kAttrFileIdOffset = 40;
inline constexpr std::size_t kAttrMtimeSecondsOffset = 52;
inline constexpr std::size_t kAttrMtimeUsecondsOffset = 56;

// READ results: status, attributes, data length at 72, data at 76.
inline constexpr std::size_t kReadLengthOffset = 4 + kAttrBytes;
inline constexpr std::size_t kReadDataOffset = kReadLengthOffset + 4;

using Handle = std::array<std::uint8_t, kHandleBytes>;

struct FileAttr {
  std::uint32_t ftype = 0;
  std::uint32_t mode = 0;
  std::uint32_t size = 0;
  std::uint32_t file_id = 0;
  // Modification time: seconds and microseconds.
  std::uint32_t mtime_seconds = 0;
  std::uint32_t mtime_useconds = 0;
  bool operator==(const FileAttr&) const = default;
};

struct DirEntry {
  std::string name;
  std::uint32_t file_id = 0;
  std::uint32_t cookie = 0;
  bool operator==(const DirEntry&) const = default;
};

// The entries of one READDIR reply and whether the listing goes on after them.
struct DirPage {
  std::vector<DirEntry> entries;
  // True only when the list ended with a 0 value-follows word and the
  // end-of-directory word that follows it is 0.
  bool more = false;
};

// The call message for one request.
Bytes encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                  ByteSpan args);

// Offset of the procedure results in a reply, or the error text.
std::expected<std::size_t, std::string> parse_reply(ByteSpan reply);

// Data bytes of a READ reply (a view into `reply`), or the error text.
std::expected<ByteSpan, std::string> parse_read_data(ByteSpan reply);

// Entries of one READDIR reply, or the error text.
std::expected<DirPage, std::string> parse_read_dir(ByteSpan reply);

// The four fields of an attribute block; all 0 when `block` is shorter than 68 bytes.
FileAttr parse_attr(ByteSpan block);

// XDR opaque: byte count, the bytes, zero fill to a multiple of four.
void put_xdr_opaque(Bytes& out, ByteSpan data);
void put_be32(Bytes& out, std::uint32_t v);

// UTF-16LE bytes of a UTF-8 text (invalid sequences become U+FFFD); no terminator.
Bytes enc16(std::string_view text);
// UTF-8 text of UTF-16LE bytes: trailing zero pairs dropped, an odd last byte
// ignored, unpaired surrogates become U+FFFD.
std::string dec16(ByteSpan bytes);

// The part of `name` from its last '.' on, dot included; empty without a dot.
std::string path_ext(std::string_view name);

}  // namespace nfs
