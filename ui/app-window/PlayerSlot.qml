import QtQuick
import Velmaridon

// A deck card fed from row number - 1 of the window's per-deck lists; a missing row reads as
// empty text, 0 or false.
Player {
    id: card
    property AppWindowHandle window_handle
    readonly property int row: number - 1
    RowReader { id: beat_row; model: card.window_handle ? card.window_handle.player_beats : null; row: card.row; fallback: 0 }
    RowReader { id: firmware_row; model: card.window_handle ? card.window_handle.player_firmware : null; row: card.row; fallback: "" }
    RowReader { id: ip_row; model: card.window_handle ? card.window_handle.ip_addresses : null; row: card.row; fallback: "" }
    RowReader { id: model_row; model: card.window_handle ? card.window_handle.player_models : null; row: card.row; fallback: "" }
    RowReader { id: silent_row; model: card.window_handle ? card.window_handle.player_silent : null; row: card.row; fallback: false }
    RowReader { id: status_row; model: card.window_handle ? card.window_handle.player_status : null; row: card.row; fallback: false }
    RowReader { id: time_row; model: card.window_handle ? card.window_handle.player_times : null; row: card.row; fallback: "" }
    flagged_firmware: window_handle ? window_handle.flagged_firmware : []
    // A card with no device on it lights no beat, whatever its row last held.
    beat: connected ? Number(beat_row.value) | 0 : 0
    firmware: String(firmware_row.value)
    ip: String(ip_row.value)
    model_name: String(model_row.value)
    silent: Boolean(silent_row.value)
    connected: Boolean(status_row.value)
    time_text: String(time_row.value)
}
