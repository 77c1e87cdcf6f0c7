import QtQuick
import Velmaridon

// The deck card: icon tinted by the device's state, time, beat boxes, model, IP and firmware (red
// when flagged), and the deck number in a badge. It only displays its properties.
Item {
    id: root
    property var flagged_firmware: ["3.20"]
    property int beat: 1
    property string firmware: "1.0.0"
    property string ip: "127.0.0.1"
    property string model_name: "CDJ3000"
    property int number: 1
    property bool silent: false
    property bool connected: false
    property string time_text: "00:00:000"

    // The card asks for room for a whole time text of the usual form at 24 px, with the 10 px
    // margin the icon keeps on the left. It follows no live text, so the rows never shift.
    readonly property real time_room: width - 80 - 10
    implicitWidth: 80 + time_sample.advanceWidth + 10
    TextMetrics {
        id: time_sample
        font.family: "7-Segment"
        font.pixelSize: 24
        text: "00:00:00:000"
    }

    readonly property color status_color: connected && silent ? "#F5BE41" : connected ? "#96FF00" : "#008CFF"

    Rectangle {
        id: background
        objectName: "card_background"
        anchors.fill: parent
        color: "#1E1E1E"
        border.width: 2
        border.color: "#141414"

        PlayerIcon {
            id: icon
            objectName: "status_icon"
            x: 10
            y: 10
            color: root.status_color
            Accessible.role: Accessible.Graphic
        }

        // 24 px while the card has room for the whole text; in a narrower card the text shrinks
        // to the room right of x = 80, so that no digit runs under the next card or off the window.
        Text {
            id: time_line
            objectName: "time_text"
            x: 80
            y: 20
            width: Math.max(0, Math.min(implicitWidth, root.time_room))
            text: root.time_text
            textFormat: Text.PlainText
            font.family: "7-Segment"
            font.pixelSize: 24
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 1
            color: "#EEEEEE"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        BeatGrid {
            id: beat_boxes
            objectName: "beat_grid"
            x: 80
            y: 50
            width: 0.55 * root.width
            beat: root.beat
        }

        Text {
            objectName: "model_text"
            x: 80
            y: 80
            text: root.model_name
            textFormat: Text.PlainText
            font.pixelSize: 17
            color: "#EEEEEE"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "ip_text"
            x: 80
            y: 110
            text: root.ip
            textFormat: Text.PlainText
            font.pixelSize: 18
            color: "#EEEEEE"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "firmware_text"
            x: 80
            y: 135
            text: root.firmware
            textFormat: Text.PlainText
            font.pixelSize: 18
            color: "#EEEEEE"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // One flag per row of flagged_firmware; a row that equals the firmware exactly (and is
        // not empty) draws the firmware in red over the normal line.
        Repeater {
            id: flags
            objectName: "firmware_flags"
            model: flag_rows.count
            delegate: Text {
                id: flag
                required property int index
                objectName: "firmware_flag"
                readonly property bool matches: flag_row.valid && String(flag_row.value) !== ""
                                                && String(flag_row.value) === root.firmware
                x: 80
                y: 135
                visible: matches
                text: root.firmware
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: "#FF3030"
                RowReader {
                    id: flag_row
                    model: root.flagged_firmware
                    row: flag.index
                    fallback: ""
                }
            }
        }
        RowReader {
            id: flag_rows
            model: root.flagged_firmware
            row: -1
        }

        Rectangle {
            id: badge
            objectName: "number_badge"
            x: 10
            y: 70
            width: 50
            height: 70
            color: "transparent"
            border.width: 2
            border.color: "#FFFFFF"

            Text {
                objectName: "number_text"
                x: (50 - width) / 2
                y: (70 - height) / 2
                text: String(root.number)
                textFormat: Text.PlainText
                font.pixelSize: 30
                color: "#FFFFFF"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
