// Fuzz entry for the QTN listener's datagram handling, chunk reassembly
// included. One listener lives across all inputs, as on a long show, so its
// tables must stay within their bounds however the traffic goes.
//
// Input: records of [control byte][length high][length low][datagram ...].
// The control byte picks the source address (bits 0..1) and how far the clock
// moves before the datagram (bits 2..7, in seconds), which drives the sweep
// and the discovery expiry.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "networking/qtn_listener.h"
#include "qtn/messages.h"
#include "rt/log.h"
#include "support/recording_waveform_manager.h"

namespace {

// Reports success for every send and drops the bytes, so nothing leaves the process.
class NullSocket : public qtn::DatagramSocket {
 public:
  std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override { return {}; }
};

// An empty list counts as success here, while the command output is an error.
class NoInterfaces : public platform::InterfaceSource {
 public:
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    return std::vector<platform::InterfaceEntry>{};
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected("none");
  }
};

// The listener is declared last and so destroyed first, while the io_context whose executor it was
// given still exists.
struct World {
  asio::io_context ioc;
  // Time moves only when a record advances it, so the sweep and expiry do not depend on how fast
  // the fuzzer runs.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<test_support::RecordingWaveformManager> waveforms =
      std::make_shared<test_support::RecordingWaveformManager>();
  std::unique_ptr<networking::QtnListener> listener;

  World() {
    rt::set_level(spdlog::level::off);
    auto state = prolink::make_shared_state();
    {
      // The write handle ends with this block, before the listener is given the state.
      auto w = state->write();
      w->deck(1).title = "t";
      w->deck(2).ip = "169.254.0.2";
    }
    waveforms->set_title_hash(1, std::string(32, 'a'));
    networking::ListenerOptions o;
    o.clock = clock;
    o.interfaces = std::make_shared<NoInterfaces>();
    listener = std::make_unique<networking::QtnListener>(
        waveforms,
        qtn::QtnSender::with_socket(std::make_shared<NullSocket>(), "169.254.0.3:3650", "239.0.0.1:3650"),
        state, std::make_shared<networking::MixerRoutingTable>(), prolink::PlayerControl{}, o,
        ioc.get_executor());
  }
};

// Built on the first input and then kept, so an abort may depend on the inputs that came before
// it.
World& world() {
  static World w;
  return w;
}

// Indexed by two bits of the control byte, so there must be four entries. The first has the host
// of the sender's target address.
const char* const kSources[] = {"169.254.0.3", "127.0.0.1", "169.254.0.50", "10.1.2.3"};

// Runs after every datagram, so the abort comes at the first one that breaks a bound.
void check_bounds(const networking::QtnListener& l) {
  const auto& r = l.reassembler();
  const auto& lim = r.limits();
  if (r.pending() > lim.max_pending) std::abort();
  for (const auto& [key, set] : r.sets()) {
    if (set.total > lim.max_total || set.stored_bytes > set.total || set.chunks.size() > lim.max_chunks)
      std::abort();
    std::uint64_t sum = 0;
    for (const auto& [order, data] : set.chunks) {
      // A packet count of 0 means none was given and leaves the order unchecked; a count of 2
      // allows orders 0 and 1.
      if (set.total_packets != 0 && order >= set.total_packets) std::abort();
      sum += data.size();
    }
    // Recounts the data, since the size test above relies on the running counter being right.
    if (sum != set.stored_bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::span<const std::uint8_t> in(data, size);
  // A tail shorter than the three header bytes is ignored.
  while (in.size() >= 3) {
    const std::uint8_t control = in[0];
    // High byte first: 0x01 0x2c is 300.
    std::size_t len = (std::size_t{in[1]} << 8) | in[2];
    in = in.subspan(3);
    // A length beyond the input takes what is left. If the receive buffer size is what cuts it,
    // the bytes after the cut are read as the next record.
    len = std::min({len, in.size(), networking::kQtnReceiveBufferSize});
    const auto datagram = in.first(len);
    in = in.subspan(len);

    // Gives 0 to 63 seconds: control byte 40 is 10 seconds and source 0.
    w.clock->advance(std::chrono::seconds(control >> 2));
    const asio::ip::udp::endpoint from(asio::ip::make_address(kSources[control & 3]), 40000);
    asio::co_spawn(w.ioc, w.listener->handle_datagram(datagram, from), asio::detached);
    // A context that ran out of work stays stopped; without the restart, the next run would return
    // at once and leave the datagram unhandled.
    w.ioc.restart();
    w.ioc.run();
    w.listener->sweep_if_due();
    check_bounds(*w.listener);
  }
  // The recorder lives as long as the listener, so its calls would pile up over inputs.
  w.waveforms->clear_calls();
  return 0;
}

namespace {

// The length field has 16 bits, so a datagram must not exceed 65535 bytes.
std::vector<std::uint8_t> record(std::uint8_t control, const std::vector<std::uint8_t>& datagram) {
  std::vector<std::uint8_t> r = {control, static_cast<std::uint8_t>(datagram.size() >> 8),
                                 static_cast<std::uint8_t>(datagram.size())};
  r.insert(r.end(), datagram.begin(), datagram.end());
  return r;
}

// The letter fills a 32-byte field, so chunks made with the same letter agree there. The type byte
// goes in front of the encoded message.
std::vector<std::uint8_t> chunk(char set, std::uint64_t total, std::uint32_t order,
                                std::uint32_t total_packets, std::vector<std::uint8_t> data) {
  qtn::BinaryMessage m{"cmd",         std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(set)),
                       total,         order,
                       total_packets, std::move(data)};
  auto bytes = qtn::encode(m).value();
  bytes.insert(bytes.begin(), qtn::kTypeChunk);
  return bytes;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // {"Type": "waveform", "Value": 0, "Target": 1}
  const std::vector<std::uint8_t> cmd = {0x83, 0xa4, 'T',  'y', 'p', 'e',  0xa8, 'w', 'a', 'v',
                                         'e',  'f',  'o',  'r', 'm', 0xa5, 'V',  'a', 'l', 'u',
                                         'e',  0x00, 0xa6, 'T', 'a', 'r',  'g',  'e', 't', 0x01};
  // Cuts the 30 bytes inside the word "waveform", so neither half is a whole command.
  const std::vector<std::uint8_t> a(cmd.begin(), cmd.begin() + 12), b(cmd.begin() + 12, cmd.end());
  std::vector<std::vector<std::uint8_t>> seeds;

  std::vector<std::uint8_t> s;
  // The second half comes first, and the first half follows one second later.
  for (auto& r : {record(0, chunk('a', cmd.size(), 1, 2, b)), record(4, chunk('a', cmd.size(), 0, 2, a))})
    s.insert(s.end(), r.begin(), r.end());
  seeds.push_back(s);

  s.clear();
  // Set b gives no packet count and has its halves from two sources. Set c announces 1048576 bytes
  // but sends one piece of order 7. Set d comes 10 seconds later with order 9 of 2 packets and 12
  // bytes against a total of 10.
  for (auto& r : {record(1, chunk('b', cmd.size(), 0, 0, a)), record(2, chunk('b', cmd.size(), 1, 0, b)),
                  record(3, chunk('c', 1 << 20, 7, 0, b)), record(40, chunk('d', 10, 9, 2, a))})
    s.insert(s.end(), r.begin(), r.end());
  seeds.push_back(s);

  std::vector<std::uint8_t> command = cmd;
  command.insert(command.begin(), qtn::kTypeEvent);
  s = record(0, command);
  for (auto& r : {record(2, {qtn::kTypeDiscovery}), record(2, command), record(255, {qtn::kTypeDiscovery}),
                  record(1, {qtn::kTypeRequest, 3, 9})})
    s.insert(s.end(), r.begin(), r.end());
  seeds.push_back(s);

  // Many sets at once, to press on the 64-set limit.
  s.clear();
  // Each set holds 12 of its 100 bytes and one of three packets, so none completes, and the clock
  // stands still, so none grows old.
  for (int i = 0; i < 80; ++i) {
    auto r = record(0, chunk(static_cast<char>('A' + i), 100, 0, 3, a));
    s.insert(s.end(), r.begin(), r.end());
  }
  seeds.push_back(s);
  return seeds;
}
