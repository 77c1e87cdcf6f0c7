// qtn-show: the sending half of a show through the real QTN sender, as a process of its own, so
// that a test can run it as an ordinary user (no right to send raw frames) or as root.
//
//   qtn-show QTN_IP PORT BRIDGE_IP ASSET_PERIOD_MS
//
// A deck datagram every 10 ms, each one unique (its position counts up), and every
// ASSET_PERIOD_MS a new track's waveform, beat grid and cue list, chunked, as a load sends them.
// Standard output: "reach {error}" whenever the sender's word on the QTN changes (empty: it is
// reached), "asset {kind} ok" or "asset {kind} failed: {error}" after each asset send, and
// "deck failed: {error}" at a deck datagram's first failure in a row. The sender's log goes to
// standard error. SIGTERM ends it.

#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qtn/sender.h"
#include "rt/log.h"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> decks(std::shared_ptr<qtn::QtnSender> sender) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool failing = false;
  for (std::uint64_t n = 0;; ++n) {
    qtn::DeckPacket packet;
    packet.deck = 1;
    packet.state = 3;
    packet.position = static_cast<double>(n);
    const auto sent = co_await sender->send_deck(packet);
    if (!sent && !std::exchange(failing, true)) say("deck failed: " + sent.error().text());
    if (sent) failing = false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void report(const char* kind, const qtn::QtnSender::Result& r) {
  say(r ? std::string("asset ") + kind + " ok"
        : std::string("asset ") + kind + " failed: " + r.error().text());
}

asio::awaitable<void> loads(std::shared_ptr<qtn::QtnSender> sender, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int track = 0;; ++track) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    const std::string key = "track-" + std::to_string(track);
    // A waveform of 20 chunks, a beat grid and a cue list of a few each.
    std::vector<std::uint8_t> waveform(24000);
    for (std::size_t i = 0; i < waveform.size(); ++i) waveform[i] = static_cast<std::uint8_t>(i * 7 + track);
    report("waveform", co_await sender->send_waveform(key, std::move(waveform), false));
    std::vector<qtn::BeatgridMarkerMsg> markers;
    for (int b = 0; b < 300; ++b) markers.push_back({124.0f, 0.48f * static_cast<float>(b), b == 299, 1});
    report("beatgrid", co_await sender->send_beatgrid(key, std::move(markers), 300));
    std::vector<qtn::CueMsg> cues;
    for (int c = 0; c < 8; ++c)
      cues.push_back({10.0f * static_cast<float>(c), "cue " + std::to_string(c), c < 4});
    report("cues", co_await sender->send_cues(key, std::move(cues)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qtn-show QTN_IP PORT BRIDGE_IP ASSET_PERIOD_MS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  rt::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  auto created = qtn::QtnSender::new_with_multicast(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])),
                                                    false, argv[3]);
  if (!created) {
    std::fprintf(stderr, "qtn-show: %s\n", created.error().c_str());
    return 1;
  }
  auto sender = *created;
  sender->on_reach_change = [](std::uint64_t, const std::string&, const std::string& error) {
    say(error.empty() ? std::string("reach") : "reach " + error);
  };
  asio::io_context io;
  asio::co_spawn(io, decks(sender), asio::detached);
  asio::co_spawn(io, loads(sender, std::chrono::milliseconds(std::atoi(argv[4]))), asio::detached);
  std::thread worker([&] { io.run(); });
  int sig = 0;
  sigwait(&stop, &sig);
  io.stop();
  worker.join();
  spdlog::default_logger()->flush();
  return 0;
}
