import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Velmaridon

// The main window: interface choice and Link ID, QTN address, port and switches, the Start
// Ridiziv switch with its status line, two mixer cards and six deck cards, the network-warning
// popup and the hidden flying picture. Everything it shows comes from its handle; everything the
// user does goes out through the handle's callbacks.
Window {
    id: root
    required property AppWindowHandle handle

    title: "Velmaridon Ridiziv"
    color: "#1E1E1E"
    width: 500
    height: 800
    minimumWidth: Math.max(500, 416 + 16)
    // The sum of the rows at their least (about 741 px), so that a 768 px screen holds the
    // window with all six deck cards.
    minimumHeight: column_hint.minimum

    property bool picture_flying: false
    readonly property real row_width: Math.max(0, width - 16)

    Palette { id: style_palette }

    // The eight rows, top to bottom: rows 1 to 4 keep their natural height, rows 5 to 8 share
    // what is left in equal amounts.
    readonly property real header_height: Math.max(interface_label.implicitHeight, link_id_label.implicitHeight)
    readonly property real selector_height: Math.max(30, link_id_text.implicitHeight)
    readonly property real ridiziv_height: Math.max(
        ridiziv_label.implicitHeight + 5 + Math.max(40, ridiziv_toggle.implicitHeight)
            + (status_loader.item ? 5 + status_loader.item.contentHeight : 0),
        analyzer_label.implicitHeight + 5 + 40,
        player_app_label.implicitHeight + 5 + 40)
    readonly property var column_items: [
        { minimum: header_height, preferred: header_height, maximum: header_height },
        { minimum: selector_height, preferred: selector_height, maximum: selector_height },
        { minimum: 50, preferred: 50, maximum: 50 },
        { minimum: ridiziv_height, preferred: ridiziv_height, maximum: ridiziv_height },
        { minimum: 60, preferred: 60, stretch: 1 },
        { minimum: 150, preferred: 150, stretch: 1 },
        { minimum: 150, preferred: 150, stretch: 1 },
        { minimum: 150, preferred: 150, stretch: 1 }]
    readonly property var rows: Ui.box_distribute(root.height, 8, root.column_items, 8, 8)
    readonly property var column_hint: Ui.box_hint(column_items, 8, 8, 8)

    readonly property var header_cells: Ui.box_distribute(row_width, 0, [
        { percent: 0.70 }, { preferred: link_id_label.implicitWidth }])
    readonly property var selector_cells: Ui.box_distribute(row_width, 0, [
        { percent: 0.65 }, { stretch: 1 }, { percent: 0.10 }, { stretch: 1 }, { percent: 0.17 }])
    function toggle_column(label) {
        const natural = Math.max(label.implicitWidth, Math.min(label.implicitWidth, 60))
        return { minimum: natural, preferred: natural, maximum: Math.max(label.implicitWidth, 60) }
    }
    readonly property var qtn_cells: Ui.box_distribute(row_width, 0, [
        { minimum: 0, preferred: Math.max(qtn_ip_label.implicitWidth, qtn_ip_input.implicitWidth) },
        { percent: 0.02 }, { percent: 0.15 }, { percent: 0.02 },
        toggle_column(multicast_label), { percent: 0.02 }, toggle_column(waveform_label)])
    readonly property var ridiziv_cells: Ui.box_distribute(row_width, 0, [
        { preferred: Math.max(ridiziv_label.implicitWidth, ridiziv_toggle.implicitWidth), stretch: 1 },
        { percent: 0.02 },
        { preferred: Math.max(analyzer_label.implicitWidth, analyzer_button.implicitWidth) },
        { percent: 0.02 },
        { preferred: Math.max(player_app_label.implicitWidth, player_app_button.implicitWidth) }])
    // Cards prefer the width that shows a whole deck time; the window opens at that width.
    readonly property real card_preferred: Math.max(200, deck_card_1.implicitWidth)
    readonly property var card_items: [
        { minimum: 200, preferred: card_preferred, stretch: 1 }, { stretch: 1 },
        { minimum: 200, preferred: card_preferred, stretch: 1 }]
    readonly property var card_cells: Ui.box_distribute(row_width, 8, card_items)
    readonly property real preferred_width: Math.max(minimumWidth, Ui.box_hint(card_items, 8, 8, 8).preferred)
    // The window opens 800 px tall where the screen has room for it (the handle holds it to
    // the screen), never below the minimum.
    readonly property real preferred_height: Math.max(minimumHeight, column_hint.preferred, 800)

    // Label above its control in a 50 px column; both share the room as natural-sized children.
    function qtn_column(label_height, control_height, control_max) {
        const c = Ui.box_distribute(50, 5, [
            { preferred: label_height },
            { minimum: control_height, preferred: control_height, maximum: control_max }])
        return c
    }

    // Closing the window or quitting ends an edit as leaving the field does, before the shut-down
    // saves: a refused text in a field goes back to the value in effect and is reported.
    function end_edits() {
        qtn_ip_input.end_edit()
        qtn_port_input.end_edit()
    }
    onClosing: end_edits()

    // Ctrl+Q quits from every window of the program: it asks this window to close, which is
    // the path that stops the bridge and saves the settings.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        enabled: root.visible
        onActivated: root.close()
    }
    Connections {
        target: Qt.application
        function onAboutToQuit() { root.end_edits() }
    }

    // The network-warning popup: one popup, re-opened by every call.
    function show_port_warning() {
        if (warning_popup.opened || warning_popup.visible)
            warning_popup.close()
        warning_popup.open()
    }
    Connections {
        target: root.handle
        function onPort_warning_requested() { root.show_port_warning() }
        // The host withdrew every message (their conditions ended): nothing is left to show.
        function onPort_warningChanged() {
            if (root.handle.port_warning === "")
                warning_popup.close()
        }
    }
    function dismiss_port_warning() {
        handle.port_warning = ""
        warning_popup.close()
    }

    Item {
        id: content
        anchors.fill: parent

        // 1: header row
        Item {
            id: interface_header_row
            objectName: "interface_header_row"
            x: 8
            y: root.rows[0].position
            width: root.row_width
            height: root.rows[0].size
            Text {
                id: interface_label
                objectName: "interface_label"
                width: root.header_cells[0].size
                text: root.handle.protocol_index === 0 ? "Pro DJ Link Network Interface" : "StageLinQ Network Interface"
                textFormat: Text.PlainText
                color: "#E0E0E0"
                verticalAlignment: Text.AlignTop
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: link_id_label
                objectName: "link_id_label"
                x: root.header_cells[1].position
                width: root.header_cells[1].size
                height: parent.height
                text: "Link ID"
                textFormat: Text.PlainText
                color: "#E0E0E0"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // 2: interface selector, Link ID box, Config
        Item {
            id: interface_row
            objectName: "interface_row"
            x: 8
            y: root.rows[1].position
            width: root.row_width
            height: root.rows[1].size
            DropDown {
                id: interface_dropdown
                objectName: "interface_dropdown"
                x: root.selector_cells[0].position
                width: root.selector_cells[0].size
                height: parent.height
                model: root.handle.interface_names
                current_index: root.handle.interface_index
                onOpened: root.handle.ip_box_opened()
                // A pick writes the box's own row; the box goes back to following the handle,
                // which the shell keeps on the address that Start will use.
                onSelected: (i) => {
                    root.handle.interface_index = i
                    root.handle.interface_changed(i)
                    current_index = Qt.binding(() => root.handle.interface_index)
                }
            }
            Rectangle {
                id: link_id_box
                objectName: "link_id_box"
                x: root.selector_cells[2].position
                width: root.selector_cells[2].size
                height: parent.height
                color: "transparent"
                border.width: 2
                border.color: "#7CE0E0E0"
                Text {
                    id: link_id_text
                    objectName: "link_id_text"
                    x: (link_id_box.width - width) / 2
                    y: (link_id_box.height - height) / 2
                    text: String(root.handle.link_id_display)
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            OutlineButton {
                id: config_button
                objectName: "config_button"
                x: root.selector_cells[4].position
                width: root.selector_cells[4].size
                height: parent.height
                text: "Config"
                onClicked: root.handle.open_config()
            }
        }

        // 3: QTN address, port, Multicast, QTN Waveform
        Item {
            id: qtn_row
            objectName: "qtn_row"
            x: 8
            y: root.rows[2].position
            width: root.row_width
            height: root.rows[2].size

            Item {
                id: qtn_ip_column
                objectName: "qtn_ip_column"
                x: root.qtn_cells[0].position
                width: root.qtn_cells[0].size
                height: 50
                readonly property var cells: root.qtn_column(qtn_ip_label.implicitHeight, qtn_ip_input.implicitHeight, Infinity)
                Text {
                    id: qtn_ip_label
                    objectName: "qtn_ip_label"
                    width: parent.width
                    height: parent.cells[0].size
                    text: "QTN IP Address"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Rectangle {
                    id: qtn_ip_frame
                    objectName: "qtn_ip_frame"
                    y: parent.cells[1].position
                    width: parent.width
                    height: parent.cells[1].size
                    color: "#313131"
                    // A text that is no IPv4 address is marked and never reaches the bridge; left
                    // on one, the field goes back to the address in effect before the edit.
                    border.width: qtn_ip_input.acceptable ? 0 : 2
                    border.color: "#FF4040"
                    FieldInput {
                        id: qtn_ip_input
                        objectName: "qtn_ip_input"
                        x: (parent.width - 0.95 * parent.width) / 2
                        width: 0.95 * parent.width
                        height: parent.height
                        source_text: root.handle.qtn_ip_text
                        selectionColor: style_palette.accent
                        selectedTextColor: style_palette.accent_text
                        accepts: (t) => Ui.is_ipv4_address(t)
                        normal_text: (t) => Ui.trimmed(t)
                        onText_changed_to: (t) => root.handle.ip_changed(t)
                        onEdit_finished: root.handle.qtn_edit_finished()
                    }
                }
            }

            Item {
                id: qtn_port_column
                objectName: "qtn_port_column"
                x: root.qtn_cells[2].position
                width: root.qtn_cells[2].size
                height: 50
                readonly property var cells: root.qtn_column(qtn_port_label.implicitHeight, qtn_port_input.implicitHeight, Infinity)
                Text {
                    id: qtn_port_label
                    objectName: "qtn_port_label"
                    width: parent.width
                    height: parent.cells[0].size
                    text: "QTN Port"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Rectangle {
                    id: qtn_port_frame
                    objectName: "qtn_port_frame"
                    y: parent.cells[1].position
                    width: parent.width
                    height: parent.cells[1].size
                    color: "#313131"
                    // A text that is no port (1 to 65535) is marked and never reaches the bridge.
                    border.width: qtn_port_input.port_valid ? 0 : 2
                    border.color: "#FF4040"
                    FieldInput {
                        id: qtn_port_input
                        objectName: "qtn_port_input"
                        x: (parent.width - 0.95 * parent.width) / 2
                        width: 0.95 * parent.width
                        height: parent.height
                        source_text: String(root.handle.qtn_port_number)
                        selectionColor: style_palette.accent
                        selectedTextColor: style_palette.accent_text
                        // A port is digits only, blanks around them aside (as the IP field
                        // takes its address); any other text is reported as no port, 0.
                        onText_changed_to: (t) => root.handle.port_changed(Ui.port_from_text(t))
                        onEdit_finished: root.handle.qtn_edit_finished()
                        // Left while it holds no port, the field goes back to the port in effect
                        // before the edit, and with it the setting and the bridge.
                        accepts: (t) => {
                            const n = Ui.port_from_text(t)
                            return n >= 1 && n <= 65535
                        }
                        normal_text: (t) => String(Ui.port_from_text(t))
                        readonly property bool port_valid: acceptable
                    }
                }
            }

            Item {
                id: multicast_column
                objectName: "multicast_column"
                x: root.qtn_cells[4].position
                width: root.qtn_cells[4].size
                height: 50
                readonly property var cells: root.qtn_column(multicast_label.implicitHeight, multicast_toggle.implicitHeight, Infinity)
                Text {
                    id: multicast_label
                    objectName: "multicast_label"
                    height: parent.cells[0].size
                    text: "Multicast"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ToggleButton {
                    id: multicast_toggle
                    objectName: "multicast_toggle"
                    y: parent.cells[1].position
                    width: Math.min(parent.width, maximum_width)
                    height: parent.cells[1].size
                    checked: root.handle.multicast_enabled
                    onToggled: (on) => root.handle.multicast_disabled(on)
                }
            }

            Item {
                id: waveform_column
                objectName: "waveform_column"
                x: root.qtn_cells[6].position
                width: root.qtn_cells[6].size
                height: 50
                readonly property var cells: root.qtn_column(waveform_label.implicitHeight, waveform_toggle.implicitHeight, Infinity)
                Text {
                    id: waveform_label
                    objectName: "waveform_label"
                    height: parent.cells[0].size
                    text: "QTN Waveform"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ToggleButton {
                    id: waveform_toggle
                    objectName: "waveform_toggle"
                    y: parent.cells[1].position
                    width: Math.min(parent.width, maximum_width)
                    height: parent.cells[1].size
                    checked: root.handle.nfs_enabled
                    onToggled: (on) => root.handle.nfs_disabled(on)
                }
            }
        }

        // 4: Start Ridiziv with its status line, Analyzer, Player
        Item {
            id: ridiziv_row
            objectName: "ridiziv_row"
            x: 8
            y: root.rows[3].position
            width: root.row_width
            height: root.rows[3].size

            Item {
                id: ridiziv_column
                objectName: "ridiziv_column"
                x: root.ridiziv_cells[0].position
                width: root.ridiziv_cells[0].size
                height: parent.height
                Text {
                    id: ridiziv_label
                    objectName: "ridiziv_label"
                    text: "Start Ridiziv"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ToggleButton2 {
                    id: ridiziv_toggle
                    objectName: "ridiziv_toggle"
                    y: ridiziv_label.implicitHeight + 5
                    width: parent.width
                    height: Math.max(40, implicitHeight)
                    // The switch and the handle's bridge_on are one value.
                    checked: false
                    onCheckedChanged: root.handle.bridge_on = checked
                    onToggled: (on) => root.handle.bridge_toggled(on)
                    Connections {
                        target: root.handle
                        function onBridge_onChanged() { ridiziv_toggle.checked = root.handle.bridge_on }
                    }
                }
                Loader {
                    id: status_loader
                    objectName: "status_loader"
                    y: ridiziv_toggle.y + ridiziv_toggle.height + 5
                    width: parent.width
                    active: root.handle.status_warning !== ""
                    sourceComponent: StatusLine {
                        objectName: "status_line"
                        width: ridiziv_column.width
                        warning: root.handle.status_warning
                    }
                }
            }

            Item {
                id: analyzer_column
                objectName: "analyzer_column"
                x: root.ridiziv_cells[2].position
                width: root.ridiziv_cells[2].size
                height: parent.height
                Text {
                    id: analyzer_label
                    objectName: "analyzer_label"
                    text: "Open Analyzer"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                OutlineButton {
                    id: analyzer_button
                    objectName: "analyzer_button"
                    y: analyzer_label.implicitHeight + 5
                    width: parent.width
                    height: 40
                    text: "Analyzer"
                    onClicked: root.handle.open_analyzer()
                }
            }

            Item {
                id: player_app_column
                objectName: "player_app_column"
                x: root.ridiziv_cells[4].position
                width: root.ridiziv_cells[4].size
                height: parent.height
                Text {
                    id: player_app_label
                    objectName: "player_app_label"
                    text: "Open Player"
                    textFormat: Text.PlainText
                    color: "#E0E0E0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                OutlineButton {
                    id: player_app_button
                    objectName: "player_app_button"
                    y: player_app_label.implicitHeight + 5
                    width: parent.width
                    height: 40
                    text: "Player"
                    onClicked: root.handle.open_player()
                }
            }
        }

        // 5: mixer cards
        Item {
            id: mixer_row
            objectName: "mixer_row"
            x: 8
            y: root.rows[4].position
            width: root.row_width
            height: root.rows[4].size
            MixerSlot {
                id: mixer_card_1
                objectName: "mixer_card_1"
                x: root.card_cells[0].position
                width: root.card_cells[0].size
                height: Math.max(mixer_row.height, 60)
                index: 1
                window_handle: root.handle
                onRight_clicked: root.handle.open_mixer_config(1)
            }
            MixerSlot {
                id: mixer_card_2
                objectName: "mixer_card_2"
                x: root.card_cells[2].position
                width: root.card_cells[2].size
                height: Math.max(mixer_row.height, 60)
                index: 2
                window_handle: root.handle
                onRight_clicked: root.handle.open_mixer_config(2)
                onClicked: root.picture_flying = true
            }
        }

        // 6 to 8: deck cards, the odd deck on the left
        Item {
            id: deck_row_1
            objectName: "deck_row_1"
            x: 8
            y: root.rows[5].position
            width: root.row_width
            height: root.rows[5].size
            PlayerSlot {
                id: deck_card_1
                objectName: "deck_card_1"
                x: root.card_cells[0].position
                width: root.card_cells[0].size
                height: Math.max(deck_row_1.height, 150)
                number: 1
                window_handle: root.handle
            }
            PlayerSlot {
                id: deck_card_2
                objectName: "deck_card_2"
                x: root.card_cells[2].position
                width: root.card_cells[2].size
                height: Math.max(deck_row_1.height, 150)
                number: 2
                window_handle: root.handle
            }
        }
        Item {
            id: deck_row_2
            objectName: "deck_row_2"
            x: 8
            y: root.rows[6].position
            width: root.row_width
            height: root.rows[6].size
            PlayerSlot {
                id: deck_card_3
                objectName: "deck_card_3"
                x: root.card_cells[0].position
                width: root.card_cells[0].size
                height: Math.max(deck_row_2.height, 150)
                number: 3
                window_handle: root.handle
            }
            PlayerSlot {
                id: deck_card_4
                objectName: "deck_card_4"
                x: root.card_cells[2].position
                width: root.card_cells[2].size
                height: Math.max(deck_row_2.height, 150)
                number: 4
                window_handle: root.handle
            }
        }
        Item {
            id: deck_row_3
            objectName: "deck_row_3"
            x: 8
            y: root.rows[7].position
            width: root.row_width
            height: root.rows[7].size
            PlayerSlot {
                id: deck_card_5
                objectName: "deck_card_5"
                x: root.card_cells[0].position
                width: root.card_cells[0].size
                height: Math.max(deck_row_3.height, 150)
                number: 5
                window_handle: root.handle
            }
            PlayerSlot {
                id: deck_card_6
                objectName: "deck_card_6"
                x: root.card_cells[2].position
                width: root.card_cells[2].size
                height: Math.max(deck_row_3.height, 150)
                number: 6
                window_handle: root.handle
            }
        }

        // A press anywhere but in a QTN field (the Start switch, a button, a card, the window's
        // background) ends the fields' edit as Tab does, before the press does its own work: a
        // stray key later must not change a field, and a Start takes the text just typed. The
        // press then goes on to what lies below.
        MouseArea {
            id: outside_fields
            objectName: "outside_fields"
            anchors.fill: parent
            z: 1000
            acceptedButtons: Qt.AllButtons
            onPressed: (mouse) => {
                mouse.accepted = false
                root.leave_fields_unless_in(outside_fields, mouse.x, mouse.y)
            }
        }
    }

    function leave_fields_unless_in(item, x, y) {
        for (const field of [qtn_ip_frame, qtn_port_frame]) {
            const p = item.mapToItem(field, x, y)
            if (field.contains(p))
                return
        }
        if (qtn_ip_input.activeFocus || qtn_port_input.activeFocus)
            content.forceActiveFocus()
    }

    // The hidden picture: flies once, after the first left click on the second mixer card.
    Item {
        id: picture_clip
        objectName: "picture_clip"
        x: 0
        y: 0
        width: 0
        height: 0
        clip: !root.picture_flying
        Rocket {
            id: flying_picture
            objectName: "flying_picture"
            width: 70
            height: 70
            x: -70
            y: 400
            states: State {
                name: "flying"
                when: root.picture_flying
                PropertyChanges { target: flying_picture; x: root.width + 10; y: 100 }
            }
            transitions: Transition {
                from: ""
                to: "flying"
                NumberAnimation {
                    properties: "x,y"
                    duration: 5000
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
                }
            }
        }
    }

    WarningPopup {
        id: warning_popup
        objectName: "port_warning_popup"
        parent: root.contentItem
        message: root.handle.port_warning
        onDismissed: root.dismiss_port_warning()
    }
}
