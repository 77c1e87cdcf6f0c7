import QtQuick
import Velmaridon

// A mixer card fed from row index - 1 of the window's mixer lists; a missing row reads as empty.
Mixer {
    id: card
    property AppWindowHandle window_handle
    RowReader { id: ip_row; model: card.window_handle ? card.window_handle.mixer_ips : null; row: card.index - 1; fallback: "" }
    RowReader { id: model_row; model: card.window_handle ? card.window_handle.mixer_models : null; row: card.index - 1; fallback: "" }
    RowReader { id: status_row; model: card.window_handle ? card.window_handle.mixer_status : null; row: card.index - 1; fallback: false }
    ip: String(ip_row.value)
    model_name: String(model_row.value)
    connected: Boolean(status_row.value)
}
