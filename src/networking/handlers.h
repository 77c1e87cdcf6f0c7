#pragma once
// The handlers the bridge installs in the observers' callback slots and in
// the waveform manager's callbacks, made fresh at every start.
//
// Each handler turns one call into at most one log line and one GuiCommand,
// or into work for a task. They take none of the bridge's locks, never wait,
// and may run concurrently on any runtime thread. A GuiCommand that cannot
// be delivered (the UI is gone) is dropped silently.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "networking/deck_update.h"
#include "networking/gui_command.h"
#include "prolink/observer.h"
#include "qtn/sender.h"
#include "rt/channel.h"
#include "stagelinq/observer_api.h"
#include "waveform/manager_api.h"

namespace networking {

using TextHandler = std::function<void(const std::string&)>;
using DeviceHandler =
    std::function<void(const std::string& ip, std::uint8_t number, const std::string& name)>;
using PortBindFailedHandler =
    std::function<void(std::uint16_t port, const std::string& what, const std::string& error)>;
using DeckChangedHandler = std::function<void(std::uint8_t deck)>;

// INFO, the text unchanged.
TextHandler make_log_handler();
// WARN, the text unchanged; then Warning with the text.
TextHandler make_warning_handler(rt::Sender<GuiCommand> gui_tx);
// WARN "Link port {} bind failed: {} ({})"; then PortBindFailed.
PortBindFailedHandler make_port_bind_failed_handler(rt::Sender<GuiCommand> gui_tx);
// Pro DJ Link: DeviceConnected for players, MixerConnected for the rest.
DeviceHandler make_prolink_device_connected_handler(rt::Sender<GuiCommand> gui_tx);
// Pro DJ Link: DeviceDisconnected or MixerDisconnected; the name is dropped.
DeviceHandler make_prolink_device_disconnected_handler(rt::Sender<GuiCommand> gui_tx);
// StageLinQ: every deck is a player.
DeviceHandler make_stagelinq_device_connected_handler(rt::Sender<GuiCommand> gui_tx);
DeviceHandler make_stagelinq_device_disconnected_handler(rt::Sender<GuiCommand> gui_tx);
// Hands each report to the run's DeckUpdater (one update task per deck on
// `ctx.executor`, taking every report since its last pass): none of the
// bridge's locks, no log line, and no allocation once the deck's task exists.
DeckChangedHandler make_deck_changed_handler(DeckUpdateContext ctx);

// The waveform manager's four callbacks; the three asset ones hold the start's
// sender and spawn one send task per call on `executor`. A large waveform's
// chunk identity is computed on `blocking` (the runtime's pool for blocking
// work; empty: a thread of its own), never on `executor`.
waveform::WaveformCallbacks make_waveform_callbacks(asio::any_io_executor executor,
                                                    std::shared_ptr<qtn::QtnSender> sender,
                                                    asio::any_io_executor blocking = {});

// Fills every slot of a Pro DJ Link observer (on_mixer_changed stays empty).
// The asset slots hand their data to `waveforms`; without a manager they stay empty.
void install_prolink_handlers(prolink::ObserverCallbacks& slots, const rt::Sender<GuiCommand>& gui_tx,
                              const DeckUpdateContext& ctx);

// Fills the six slots of a StageLinQ observer.
void install_stagelinq_handlers(stagelinq::StageLinqCallbacks& slots, const rt::Sender<GuiCommand>& gui_tx,
                                const DeckUpdateContext& ctx);

}  // namespace networking
