// nfs-fixture: the fixture server as a program, for namespace tests and for
// trying the client by hand.
//
//   nfs-fixture --root DIR [--export C] [--bind 0.0.0.0] [--port 111]
//               [--seed N] [--loss P] [--duplicate P] [--reorder P] [--silent-after N]
//
// Prints "listening on ADDR:PORT" once it serves, then runs until killed.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nfs-fixture/fixture.h"
#include "nfs-fixture/load_tree.h"

namespace {

constexpr std::uint64_t kMaxTreeBytes = 1ull << 30;
// volatile sig_atomic_t is the type a signal handler may portably write while the main loop reads
// it.
volatile std::sig_atomic_t g_stop = 0;

constexpr const char* kUsage =
    "usage: nfs-fixture --root DIR [--export C] [--bind ADDR] [--port N] [--seed N] [--loss P]\n"
    "                   [--duplicate P] [--reorder P] [--silent-after N]\n";

void usage() { std::fputs(kUsage, stderr); }

}  // namespace

int main(int argc, char** argv) {
  std::string root, export_dir = "C", bind = "0.0.0.0";
  unsigned long port = 111;
  nfs_fixture::FaultPlan plan;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options other than help need a value, so a last argument without one is refused before its
    // name is looked at.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string v = argv[++i];
    // The std::sto* conversions throw on text that is no number or is out of range; both end in
    // the usage text and status 2.
    try {
      if (a == "--root")
        root = v;
      else if (a == "--export")
        export_dir = v;
      else if (a == "--bind")
        bind = v;
      else if (a == "--port")
        port = std::stoul(v);
      else if (a == "--seed")
        plan.seed = std::stoull(v);
      else if (a == "--loss")
        plan.loss = std::stod(v);
      else if (a == "--duplicate")
        plan.duplicate = std::stod(v);
      else if (a == "--reorder")
        plan.reorder = std::stod(v);
      else if (a == "--silent-after")
        plan.silent_after = std::stoul(v);
      else {
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      usage();
      return 2;
    }
  }
  // The port is held as unsigned long so that 65536 is caught here instead of wrapping to 0 in the
  // cast below.
  if (root.empty() || port > 65535 || (export_dir != "B" && export_dir != "C")) {
    usage();
    return 2;
  }
  auto fs = std::make_shared<nfs_fixture::FixtureFs>();
  if (auto r = nfs_fixture::load_tree(*fs, root, export_dir, kMaxTreeBytes); !r) {
    std::fprintf(stderr, "nfs-fixture: %s\n", r.error().c_str());
    return 1;
  }
  // Installed before the server starts, so a signal during start-up is kept in g_stop and ends the
  // wait loop at its first test. main then returns normally, which runs the server's destructor.
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  try {
    nfs_fixture::FixtureServer server(fs, plan, bind, static_cast<std::uint16_t>(port), "");
    std::printf("listening on %s:%u\n", bind.c_str(), server.port());
    // stdout is fully buffered when piped, so without the flush a waiting parent process would not
    // see the line.
    std::fflush(stdout);
    while (!g_stop) ::usleep(50000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
