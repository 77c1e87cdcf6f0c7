// Arbitrary datagrams into the NFS client's reply decoders: the RPC reply
// header, READ data and READDIR entries, and the UTF-16 name decoder.
// Broken invariants trap.

#include <cstdint>
#include <span>
#include <vector>

#include "nfs/rpc.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (const auto at = nfs::parse_reply(in)) check(*at >= 24 && *at <= size);
  if (const auto d = nfs::parse_read_data(in)) {
    check(d->data() >= data && d->data() + d->size() <= data + size);
  }
  if (const auto page = nfs::parse_read_dir(in)) {
    check(page->entries.size() <= size / 16);
    check(!page->more || !page->entries.empty());
  }
  (void)nfs::dec16(in);
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::vector<std::uint8_t> head;
  for (std::uint32_t w : {5u, 1u, 0u, 0u, 0u, 0u, 0u}) nfs::put_be32(head, w);
  // READ reply with 4 data bytes.
  auto read = head;
  read.resize(read.size() + nfs::kAttrBytes, 0);
  nfs::put_be32(read, 4);
  read.insert(read.end(), {1, 2, 3, 4});
  seeds.push_back(read);
  // READDIR reply with one entry and the end flag.
  auto dir = head;
  nfs::put_be32(dir, 1);
  nfs::put_be32(dir, 7);
  nfs::put_xdr_opaque(dir, nfs::enc16("a.mp3"));
  nfs::put_be32(dir, 1);
  nfs::put_be32(dir, 0);
  nfs::put_be32(dir, 1);
  seeds.push_back(dir);
  return seeds;
}
