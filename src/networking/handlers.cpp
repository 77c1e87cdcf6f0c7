/*
 * Turns the calls of the deck observers and the waveform manager into log lines, GuiCommands and
 * spawned coroutines. Asset data passes through here twice: an observer slot spawns a task that
 * hands the raw data to the manager, and the manager's callbacks spawn tasks that send finished
 * assets through the QtnSender. The outcome of a send goes back to the manager through the
 * function it passed along. Handlers return without waiting for their tasks, so whatever a task
 * uses is moved or copied into it. Handlers keep their own copies of the channel, sender and
 * manager handles, and so hold no reference to the installer's arguments.
 */
#include "networking/handlers.h"

#include <utility>
#include <vector>

#include "prolink/cue_list.h"
#include "rt/blocking.h"
#include "rt/log.h"
#include "rt/rate_limit.h"
#include "rt/task.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

// The fields are filled by position, so this list must keep the order in which BeatgridMarkerMsg
// declares its members.
std::vector<qtn::BeatgridMarkerMsg> marker_msgs(const std::vector<beatgrid::BeatGridMarker>& markers) {
  std::vector<qtn::BeatgridMarkerMsg> out;
  out.reserve(markers.size());
  for (const auto& m : markers) out.push_back({m.bpm, m.position, m.terminal, m.beats_to_next});
  return out;
}

// A failed send is logged once with its tag and reported back to the
// manager, so that a later request or re-push can send the asset again. A
// QTN that cannot be reached is the network's state, not a fault of the
// bridge: a warning at most once a period per tag (the sender warns of the
// address itself and the status line shows it), never a crash report.
void report_send_result(const qtn::QtnSender::Result& result, const char* tag,
                        const waveform::SendFailed& failed) {
  // Success ends here: `failed` runs for a failed send alone, and after the log line.
  if (result) return;
  if (qtn::is_delivery_error(result.error())) {
    // One limiter serves the sends of all threads and outlives a restart of the bridge. The tag is
    // its key, so a run of failed "WF" sends does not use up the allowance of "BG" or "CUE". When
    // admit() returns nothing the line is dropped, but `failed` below is still called.
    static rt::LogRateLimiter limiter;
    if (const auto left_out = limiter.admit(tag, ""))
      VB_WARN(nlog(), "[{}] Send error: {}{}", tag, result.error().text(), rt::suppressed_suffix(*left_out));
  } else {
    VB_ERROR(nlog(), "[{}] Send error: {}", tag, result.error().text());
  }
  // Empty for waveforms, whose send reports its end through SendDone instead.
  if (failed) failed();
}

// Below this size a waveform's chunk identity is computed in its send task.
constexpr std::size_t kInlineChunkHashBytes = 256 * 1024;

// The manager keeps one send per track key in flight and hears of its end,
// whether or not the waveform got through. A large waveform's chunk identity
// (a SHA-256 over all of it) is computed on the blocking pool first.
asio::awaitable<void> send_waveform(std::shared_ptr<qtn::QtnSender> sender, std::string key,
                                    waveform::WaveformBytes waveform, bool replace, waveform::SendDone done,
                                    asio::any_io_executor blocking) {
  // Stays empty for a null or small waveform and when the computation fails. With the limit at
  // 262144 bytes, a waveform of 204800 bytes skips the block below and one of 307200 bytes enters
  // it.
  std::optional<qtn::ChunkHash> hash;
  if (waveform && waveform->size() >= kInlineChunkHashBytes) {
    // The job owns all it reads: the key's hash is taken here, before the key is moved into the
    // send, and the waveform handle is captured by value. Nothing in it points into this
    // coroutine's frame.
    auto work = [payload = qtn::payload_hash(key), waveform, replace] {
      return qtn::waveform_chunk_hash(payload, *waveform, replace);
    };
    // Starts as an error, so an exception in the try block leaves no hash behind. Its empty text
    // is never read.
    std::expected<qtn::ChunkHash, std::string> computed = std::unexpected(std::string());
    try {
      if (blocking)
        computed = co_await rt::run_blocking(blocking, std::move(work));
      else
        computed = co_await rt::run_on_new_thread(std::move(work));
    } catch (const std::exception&) {
      // No pool and no thread: the send computes it, and reports what fails.
    }
    if (computed) hash = *computed;
  }
  // `key` and `waveform` are given away here, so any use of them has to come before this line.
  const auto result = co_await sender->send_waveform(std::move(key), std::move(waveform), replace, hash);
  report_send_result(result, "WF", {});
  // Called with false after a failed send too, since the manager waits for the end and not for
  // success.
  if (done) done(result.has_value());
}

// Parameters are taken by value because the coroutine outlives the callback that creates it; a
// reference to the callback's arguments would dangle.
asio::awaitable<void> send_beatgrid(std::shared_ptr<qtn::QtnSender> sender, std::string key,
                                    std::vector<qtn::BeatgridMarkerMsg> markers, std::uint32_t total,
                                    waveform::SendFailed failed) {
  report_send_result(co_await sender->send_beatgrid(std::move(key), std::move(markers), total), "BG", failed);
}

// The conversion runs in the task, not in the manager's callback.
asio::awaitable<void> send_cues(std::shared_ptr<qtn::QtnSender> sender, std::string key,
                                std::vector<prolink::CdjCue> cues, waveform::SendFailed failed) {
  report_send_result(co_await sender->send_cues(std::move(key), prolink::cue_msgs(cues)), "CUE", failed);
}

}  // namespace

// The text is passed as an argument and not as the format string, so braces in it are printed as
// they stand.
TextHandler make_log_handler() {
  return [](const std::string& text) { VB_INFO(nlog(), "{}", text); };
}

TextHandler make_warning_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](const std::string& text) {
    VB_WARN(nlog(), "{}", text);
    // The condition is left empty, so no later Warning can withdraw this text by naming it.
    gui_tx.send(Warning{text, {}});
  };
}

PortBindFailedHandler make_port_bind_failed_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](std::uint16_t port, const std::string& what, const std::string& error) {
    VB_WARN(nlog(), "Link port {} bind failed: {} ({})", port, what, error);
    gui_tx.send(PortBindFailed{port, what, error});
  };
}

DeviceHandler make_prolink_device_connected_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](const std::string& ip, std::uint8_t number, const std::string& name) {
    // The disconnect handler makes the same test, so a device leaves under the kind it arrived as.
    // With players numbered 1 to 6, number 3 gives DeviceConnected and number 33 gives
    // MixerConnected.
    if (prolink::is_player_number(number))
      gui_tx.send(DeviceConnected{number, ip, name});
    else
      gui_tx.send(MixerConnected{number, ip, name});
  };
}

DeviceHandler make_prolink_device_disconnected_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](const std::string& ip, std::uint8_t number, const std::string&) {
    if (prolink::is_player_number(number))
      gui_tx.send(DeviceDisconnected{number, ip});
    else
      gui_tx.send(MixerDisconnected{number, ip});
  };
}

DeviceHandler make_stagelinq_device_connected_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](const std::string& ip, std::uint8_t deck, const std::string& name) {
    gui_tx.send(DeviceConnected{deck, ip, name});
  };
}

DeviceHandler make_stagelinq_device_disconnected_handler(rt::Sender<GuiCommand> gui_tx) {
  return [gui_tx = std::move(gui_tx)](const std::string& ip, std::uint8_t deck, const std::string&) {
    gui_tx.send(DeviceDisconnected{deck, ip});
  };
}

DeckChangedHandler make_deck_changed_handler(DeckUpdateContext ctx) {
  // std::function requires a copyable callable, and its copies must feed the same updater, hence
  // the shared_ptr. The updater lives at least as long as the last copy of the handler, and a
  // second call of this function makes a separate one.
  return [updater = std::make_shared<DeckUpdater>(std::move(ctx))](std::uint8_t deck) {
    updater->changed(deck);
  };
}

waveform::WaveformCallbacks make_waveform_callbacks(asio::any_io_executor executor,
                                                    std::shared_ptr<qtn::QtnSender> sender,
                                                    asio::any_io_executor blocking) {
  waveform::WaveformCallbacks cb;
  // The manager quotes and escapes the titles in its status lines itself.
  cb.on_event = [](std::string text) { VB_INFO(nlog(), "[WF] {}", text); };
  cb.on_waveform_ready = [executor, sender, blocking](std::string key, waveform::WaveformBytes waveform,
                                                      bool replace, waveform::SendDone done) {
    rt::spawn(executor, "send_waveform",
              send_waveform(sender, std::move(key), std::move(waveform), replace, std::move(done), blocking));
  };
  cb.on_beat_grid_ready = [executor, sender](std::string key, std::vector<beatgrid::BeatGridMarker> markers,
                                             std::uint32_t total_beats, waveform::SendFailed failed) {
    // marker_msgs runs here, during the manager's call, unlike the cue conversion, so the task
    // receives finished messages.
    rt::spawn(executor, "send_beatgrid",
              send_beatgrid(sender, std::move(key), marker_msgs(markers), total_beats, std::move(failed)));
  };
  cb.on_cues_ready = [executor, sender](std::string key, std::vector<prolink::CdjCue> cues,
                                        waveform::SendFailed failed) {
    rt::spawn(executor, "send_cues", send_cues(sender, std::move(key), std::move(cues), std::move(failed)));
  };
  return cb;
}

namespace {

// Callers spell out Args in the order of the slot's signature, while Call is deduced. `call`
// should capture nothing and take its parameters by value: a coroutine lambda's captures stay in
// the closure, whereas its parameters are kept in the coroutine's frame. `name` is stored as a
// bare pointer, so it must outlive the handler; string literals do.
template <typename... Args, typename Call>
auto asset_handler(const DeckUpdateContext& ctx, const char* name, Call call) {
  return [executor = ctx.executor, manager = ctx.waveforms, name, call](Args... args) {
    // An asio::awaitable starts suspended: call() merely packs the arguments into a frame, and the
    // manager's work begins once the spawned task runs.
    rt::spawn(executor, name, call(manager, std::move(args)...));
  };
}

}  // namespace

void install_prolink_handlers(prolink::ObserverCallbacks& slots, const rt::Sender<GuiCommand>& gui_tx,
                              const DeckUpdateContext& ctx) {
  slots.on_device_connected = make_prolink_device_connected_handler(gui_tx);
  slots.on_device_disconnected = make_prolink_device_disconnected_handler(gui_tx);
  slots.on_log = make_log_handler();
  slots.on_port_bind_failed = make_port_bind_failed_handler(gui_tx);
  slots.on_warning = make_warning_handler(gui_tx);
  slots.on_deck_changed = make_deck_changed_handler(ctx);
  slots.on_mixer_changed = nullptr;
  // Leaves the four asset slots below untouched; device, log, warning and deck reports work
  // without a manager.
  if (!ctx.waveforms) return;
  using Bytes = std::vector<std::uint8_t>;
  slots.on_waveform = asset_handler<std::uint8_t, prolink::TrackRef, std::uint16_t, Bytes>(
      ctx, "handle_cdj_waveform",
      [](waveform::SharedWaveformManager m, std::uint8_t deck, prolink::TrackRef track,
         std::uint16_t per_column, Bytes data) -> asio::awaitable<void> {
        // `m` is the coroutine's own copy of the manager handle, held until this await completes.
        co_await m->handle_cdj_waveform(deck, track, per_column, std::move(data));
      });
  slots.on_beat_grid = asset_handler<std::uint8_t, prolink::TrackRef, Bytes>(
      ctx, "handle_cdj_beatgrid",
      [](waveform::SharedWaveformManager m, std::uint8_t deck, prolink::TrackRef track, Bytes data)
          -> asio::awaitable<void> { co_await m->handle_cdj_beatgrid(deck, track, std::move(data)); });
  slots.on_wave_preview = asset_handler<std::uint8_t, prolink::TrackRef, Bytes>(
      ctx, "handle_cdj_wave_preview",
      [](waveform::SharedWaveformManager m, std::uint8_t deck, prolink::TrackRef track, Bytes data)
          -> asio::awaitable<void> { co_await m->handle_cdj_wave_preview(deck, track, std::move(data)); });
  slots.on_cues = asset_handler<std::uint8_t, prolink::TrackRef, std::vector<prolink::CdjCue>>(
      ctx, "handle_cdj_cues",
      [](waveform::SharedWaveformManager m, std::uint8_t deck, prolink::TrackRef track,
         std::vector<prolink::CdjCue> cues) -> asio::awaitable<void> {
        co_await m->handle_cdj_cues(deck, track, std::move(cues));
      });
}

void install_stagelinq_handlers(stagelinq::StageLinqCallbacks& slots, const rt::Sender<GuiCommand>& gui_tx,
                                const DeckUpdateContext& ctx) {
  slots.on_device_connected = make_stagelinq_device_connected_handler(gui_tx);
  slots.on_device_disconnected = make_stagelinq_device_disconnected_handler(gui_tx);
  slots.on_log = make_log_handler();
  slots.on_warning = make_warning_handler(gui_tx);
  slots.on_deck_changed = make_deck_changed_handler(ctx);
  // Without a manager, neither the download lease nor the audio slot is assigned.
  if (!ctx.waveforms) return;
  // StageLinQ files share the budget of the files fetched over NFS.
  slots.download_lease = [manager = ctx.waveforms] { return manager->download_lease(); };
  // Written out instead of using asset_handler because the manager also needs the observer state
  // with the audio.
  slots.on_audio = [executor = ctx.executor, manager = ctx.waveforms,
                    state = ctx.state](waveform::TrackAudio audio) {
    // The inner lambda is a temporary that is gone after this statement, while its coroutine runs
    // on. That is why manager, state and audio are passed as parameters and not captured. The
    // first two are copied so that the handler can be called again.
    rt::spawn(executor, "handle_audio_bytes",
              [](waveform::SharedWaveformManager m, prolink::SharedObserverState s,
                 waveform::TrackAudio a) -> asio::awaitable<void> {
                co_await m->handle_audio_bytes(std::move(s), std::move(a));
              }(manager, state, std::move(audio)));
  };
}

}  // namespace networking
