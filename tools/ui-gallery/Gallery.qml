import QtQuick
import QtQuick.Window
import Velmaridon

// Every shared widget in its states.
Window {
    id: gallery
    width: 1060
    height: 720
    color: "#101010"
    title: "Velmaridon widgets"

    component Caption: Text {
        textFormat: Text.PlainText
        color: "#A0A0A0"
        font.pixelSize: 11
    }

    Column {
        x: 10; y: 10
        spacing: 12

        Row {
            spacing: 12
            Column { spacing: 4; Caption { text: "OutlineButton" } OutlineButton { width: 110; height: 40; text: "Config" } }
            Column { spacing: 4; Caption { text: "ToggleButton off" } ToggleButton { width: 60; height: 30 } }
            Column { spacing: 4; Caption { text: "ToggleButton on" } ToggleButton { width: 60; height: 30; checked: true } }
            Column { spacing: 4; Caption { text: "ToggleButton2 off" } ToggleButton2 { width: 120; height: 40 } }
            Column { spacing: 4; Caption { text: "ToggleButton2 on" } ToggleButton2 { width: 120; height: 40; checked: true } }
            Column { spacing: 4; Caption { text: "DualToggle" } DualToggle { width: 140; height: 30 } }
            Column { spacing: 4; Caption { text: "DualToggle right" } DualToggle { width: 140; height: 30; right_selected: true } }
        }
        Row {
            spacing: 12
            Column { spacing: 4; Caption { text: "DropDown" } DropDown { width: 220; height: 30; model: ["169.254.10.2", "192.168.1.20"] } }
            Column { spacing: 4; Caption { text: "DropDown, index out of range" } DropDown { width: 220; height: 30; current_index: 7 } }
            Column {
                spacing: 4
                Caption { text: "ClickableRow" }
                ClickableRow { width: 200; text: "Selected row"; selected: true }
                ClickableRow { width: 200; text: "Other row" }
            }
            Column { spacing: 4; Caption { text: "BeatGrid 1..4, 0" }
                BeatGrid { width: 120; beat: 1 } BeatGrid { width: 120; beat: 2 } BeatGrid { width: 120; beat: 3 }
                BeatGrid { width: 120; beat: 4 } BeatGrid { width: 120; beat: 0 } }
        }
        Row {
            spacing: 12
            Column { spacing: 4; Caption { text: "Player, not connected" } Player { width: 330; height: 160 } }
            Column { spacing: 4; Caption { text: "Player, connected" }
                Player { width: 330; height: 160; number: 2; connected: true; beat: 3; time_text: "01:23:456"; firmware: "3.11" } }
            Column { spacing: 4; Caption { text: "Player, silent, flagged firmware" }
                Player { width: 330; height: 160; number: 3; connected: true; silent: true; beat: 4; firmware: "3.20"; model_name: "XDJ-XZ" } }
        }
        Row {
            spacing: 12
            Column { spacing: 4; Caption { text: "Mixer, not connected" } Mixer { width: 330; height: 80 } }
            Column { spacing: 4; Caption { text: "Mixer, connected" }
                Mixer { width: 330; height: 80; index: 2; connected: true; ip: "169.254.10.33"; model_name: "DJM-A9" } }
        }
    }
}
