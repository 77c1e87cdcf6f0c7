// nfs-fetch: downloads one file from a player's medium with the project's NFS client.
//
//   nfs-fetch --host IP --export NAME --path PATH --out FILE [--portmap-port N]
//   nfs-fetch --host IP --export NAME --walk DIR [--portmap-port N]
//
// --walk lists the audio files that the walk finds under DIR ("" or "/" for
// the whole medium), one path per line. Errors go to standard error, exit 1.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "nfs/client.h"
#include "rt/escape.h"

namespace {

// `walk` is optional because an empty DIR is a valid request for the whole medium; only an absent
// value means a download.
struct Args {
  std::string host, export_path, path, out;
  std::optional<std::string> walk;
  std::uint16_t portmap_port = 111;
};

constexpr const char* kUsage =
    "usage: nfs-fetch --host IP --export NAME (--path PATH --out FILE | --walk DIR) [--portmap-port N]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void fail(const std::string& what) { std::fprintf(stderr, "nfs-fetch: %s\n", rt::escape_text(what).c_str()); }

// Takes Args by value so that the coroutine's own frame keeps the strings alive across each
// co_await. Both modes start from the mounted root handle, and each failure prints one message and
// yields exit code 1.
asio::awaitable<int> run(Args a) {
  auto client = co_await nfs::NfsClient::connect(a.host, nfs::Timing{.portmap_port = a.portmap_port});
  if (!client) {
    fail(client.error());
    co_return 1;
  }
  const auto root = co_await client->mount(a.export_path);
  if (!root) {
    fail(root.error());
    co_return 1;
  }
  if (a.walk) {
    const auto dir = co_await client->resolve_path(*root, *a.walk);
    if (!dir) {
      fail(dir.error());
      co_return 1;
    }
    const auto result = co_await client->walk_audio_files(dir->handle);
    // Printed before the completeness check, so a walk that breaks off still lists what it found,
    // though the exit code is 1.
    for (const auto& f : result.files) std::printf("%s\n", rt::escape_text(f.path).c_str());
    if (!result.complete) {
      fail("walk incomplete: the player stopped answering");
      co_return 1;
    }
    co_return 0;
  }
  const auto file = co_await client->resolve_path(*root, a.path);
  if (!file) {
    fail(file.error());
    co_return 1;
  }
  // The whole file is in memory before --out is opened, so a failed download leaves an existing
  // output file untouched.
  const auto data = co_await client->download_file(file->handle, file->attr.size);
  if (!data) {
    fail(data.error());
    co_return 1;
  }
  std::ofstream out(a.out, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state tested next.
  out.close();
  if (!out) {
    fail("cannot write " + a.out);
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Past --help, each option takes a value, and the next word is taken as it stands, even if it
    // starts with "--".
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (k == "--host")
      a.host = v;
    else if (k == "--export")
      a.export_path = v;
    else if (k == "--path")
      a.path = v;
    else if (k == "--out")
      a.out = v;
    else if (k == "--walk")
      a.walk = v;
    else if (k == "--portmap-port") {
      try {
        const unsigned long p = std::stoul(v);
        // Keeps the cast below within 16 bits; text that stoul cannot convert throws and ends in
        // usage as well.
        if (p == 0 || p > 65535) return usage();
        a.portmap_port = static_cast<std::uint16_t>(p);
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  // With --walk, --path and --out are not needed and are ignored if given.
  if (a.host.empty() || a.export_path.empty() || (!a.walk && (a.path.empty() || a.out.empty())))
    return usage();
  asio::io_context io;
  // Stays 1 unless the completion handler stores a result. run() returns once no work is left, so
  // the captured `rc` outlives the handler.
  int rc = 1;
  asio::co_spawn(io, run(std::move(a)), [&](std::exception_ptr e, int r) {
    if (e) {
      fail("internal error");
      rc = 1;
    } else {
      rc = r;
    }
  });
  io.run();
  return rc;
}
