import QtQuick
import QtQuick.Window
import Velmaridon

// A mixer-routing window: which player each fader carries, how many channels are in use, and
// Save. It grows with its content, so that Save is always in view (216 to 328 px of content).
// The keyboard reaches everything as in the other windows: Tab walks the channel buttons, the
// cells of the shown rows and Save; the arrows move within the channel buttons and the grid;
// Space or Return presses; Ctrl+W or Escape closes the window.
Window {
    id: root
    required property MixerConfigWindowHandle handle

    title: "Mixer Channel Routing"
    color: "#1E1E1E"
    readonly property var channel_list: [2, 3, 4, 5, 6]
    readonly property var player_list: [1, 2, 3, 4, 5, 6]

    // Content column: heading 22, channel row 26, header row 20, fader rows 28 (or 0 while
    // hidden), Save row 36; 4 px apart, 10 px of padding.
    function row_height(k) { return k === 1 || handle.channel_count >= k ? 28 : 0 }
    readonly property var column_cells: Ui.box_distribute(column_height, 4, [
        fixed(22), fixed(26), fixed(20), fixed(row_height(1)), fixed(row_height(2)), fixed(row_height(3)),
        fixed(row_height(4)), fixed(row_height(5)), fixed(row_height(6)), fixed(36)], 10, 10)
    readonly property var column_hint: Ui.box_hint([
        fixed(22), fixed(26), fixed(20), fixed(row_height(1)), fixed(row_height(2)), fixed(row_height(3)),
        fixed(row_height(4)), fixed(row_height(5)), fixed(row_height(6)), fixed(36)], 4, 10, 10)
    function fixed(h) { return { minimum: h, preferred: h, maximum: h } }

    readonly property var faders: [handle.fader1, handle.fader2, handle.fader3, handle.fader4, handle.fader5, handle.fader6]
    // The handle's rule; reading the faders and the count here makes every binding that calls
    // it follow them.
    function player_taken(player, fader) {
        const follows = [root.faders, root.handle.channel_count]
        return follows.length > 0 && root.handle.player_taken(player, fader)
    }

    readonly property real column_height: column_hint.minimum
    readonly property real row_width: Math.max(0, width - 16 - 20)
    readonly property real glyph_width: glyph_probe.implicitWidth
    // The label slot and six cells that offer their glyph's width and share the rest.
    readonly property var grid_cells: {
        const items = [{ minimum: 60, preferred: 60, maximum: 60, stretch: 1 }]
        for (let i = 0; i < 6; ++i)
            items.push({ minimum: glyph_width, preferred: glyph_width, stretch: 1 })
        return Ui.box_distribute(row_width, 2, items)
    }
    readonly property real channel_group_width: channels_label.implicitWidth + 5 * 28 + 5 * 6

    width: 320
    maximumWidth: 320
    minimumWidth: Math.min(320, 16 + 20 + Math.max(60 + 12 + 6 * glyph_width, channel_group_width, 80))
    height: column_height + 16
    minimumHeight: column_height + 16
    maximumHeight: column_height + 16

    Shortcut {
        sequences: ["Ctrl+W", "Escape"]
        onActivated: root.close()
    }

    // The focus to the cell `columns` and `rows` away from the cell of (fader, player), when
    // that cell is shown; at an edge it stays.
    function move_focus(fader, player, columns, rows) {
        const f = fader + rows, p = player + columns
        if (p < 1 || p > 6 || f < 1 || f > 6 || row_height(f) === 0)
            return
        const row = fader_rows.itemAt(f - 1)
        const target = row ? row.cell(p) : null
        if (target)
            target.forceActiveFocus(Qt.TabFocusReason)
    }

    Text { id: glyph_probe; visible: false; text: "\u25CB"; textFormat: Text.PlainText; font.pixelSize: 14 }

    Item {
        id: content_column
        objectName: "content_column"
        x: 8
        y: 8
        width: root.width - 16
        height: root.height - 16

        Text {
            objectName: "heading"
            x: 10
            y: root.column_cells[0].position
            width: root.row_width
            height: 22
            text: "Mixer " + root.handle.mixer_index + " \u2014 Channel Routing"
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: "#E0E0E0"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            id: channel_row
            objectName: "channel_row"
            x: 10
            y: root.column_cells[1].position
            width: root.row_width
            height: 26
            Row {
                x: (channel_row.width - root.channel_group_width) / 2
                spacing: 6
                Text {
                    id: channels_label
                    objectName: "channels_label"
                    height: 26
                    text: "Channels:"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#C0C0C0"
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Repeater {
                    id: channel_buttons
                    model: root.channel_list
                    ChannelCountButton {
                        required property var modelData
                        required property int index
                        objectName: "channel_button_" + modelData
                        number: modelData
                        channel_count: root.handle.channel_count
                        onChosen: (n) => root.handle.channel_count = n
                        onMove: (steps) => {
                            const next = channel_buttons.itemAt(index + steps)
                            if (next)
                                next.forceActiveFocus(Qt.TabFocusReason)
                        }
                    }
                }
            }
        }

        Item {
            objectName: "header_row"
            x: 10
            y: root.column_cells[2].position
            width: root.row_width
            height: 20
            Repeater {
                model: root.player_list
                PlayerHeader {
                    required property var modelData
                    required property int index
                    objectName: "player_header_" + modelData
                    player: modelData
                    x: root.grid_cells[index + 1].position
                    width: root.grid_cells[index + 1].size
                }
            }
        }

        Repeater {
            id: fader_rows
            model: 6
            Item {
                id: fader_row
                required property int index
                readonly property int fader: index + 1
                function cell(player) { return cells.itemAt(player - 1) }
                objectName: "fader_row_" + fader
                x: 10
                y: root.column_cells[3 + index].position
                width: root.row_width
                height: root.column_cells[3 + index].size
                visible: fader === 1 || root.handle.channel_count >= fader
                clip: true
                Text {
                    objectName: "fader_label"
                    x: 4
                    y: (fader_row.height - height) / 2
                    text: "Fader " + fader_row.fader
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#C0C0C0"
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Repeater {
                    id: cells
                    model: root.player_list
                    RoutingRadio {
                        required property var modelData
                        required property int index
                        objectName: "cell_" + fader_row.fader + "_" + modelData
                        x: root.grid_cells[index + 1].position
                        width: root.grid_cells[index + 1].size
                        height: 28
                        selected: root.faders[fader_row.index] === modelData
                        taken: root.player_taken(modelData, fader_row.fader)
                        onSelect: root.handle.set_fader(fader_row.fader, modelData)
                        onClear: root.handle.set_fader(fader_row.fader, 0)
                        onMove: (columns, rows) => root.move_focus(fader_row.fader, modelData, columns, rows)
                    }
                }
            }
        }

        Item {
            id: save_row
            objectName: "save_row"
            x: 10
            y: root.column_cells[9].position
            width: root.row_width
            height: 36
            MouseArea {
                id: save_button
                objectName: "save_button"
                x: Math.max(0, (save_row.width - 80) / 2)
                width: 80
                height: 28
                acceptedButtons: Qt.LeftButton
                onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.handle.save_clicked() }
                // Tab reaches Save; Space or Return presses it.
                activeFocusOnTab: true
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        root.handle.save_clicked()
                        event.accepted = true
                    }
                }
                Rectangle {
                    objectName: "save_face"
                    anchors.fill: parent
                    color: "#3D2F10"
                    border.width: 1
                    border.color: "#F5BE41"
                    Text {
                        objectName: "save_label"
                        x: (80 - width) / 2
                        y: (28 - height) / 2
                        text: "Save"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: "#FFFFFF"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Rectangle {
                    objectName: "focus_frame"
                    anchors.fill: parent
                    anchors.margins: 3
                    color: "transparent"
                    border.width: 1
                    border.color: "#E0E0E0"
                    visible: save_button.activeFocus
                }
            }
        }
    }
}
