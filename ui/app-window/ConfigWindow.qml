import QtQuick
import QtQuick.Window
import Velmaridon

// The configuration window: DJ hardware protocol, deck shift, Link ID mode with the manual
// Link ID field, update check and the version. Fixed at 400 x 300.
Window {
    id: root
    required property ConfigWindowHandle handle

    title: "Configuration"
    color: "#1E1E1E"
    width: 400
    height: 300
    minimumWidth: 400
    maximumWidth: 400
    minimumHeight: 300
    maximumHeight: 300

    Palette { id: style_palette }

    // Ctrl+W and Escape close the window (a control that uses Escape, an open list or a field
    // with an edit under way, takes it first). Closing ends an edit as leaving the field does.
    Shortcut {
        sequences: ["Ctrl+W", "Escape"]
        onActivated: root.close()
    }
    onClosing: if (link_id_loader.item) link_id_loader.item.end_edit()

    readonly property real inner_width: Math.max(0, width - 20)
    readonly property real deck_shift_height: Math.max(deck_shift_label.implicitHeight, deck_shift_switch.implicitHeight)
    readonly property real update_height: Math.max(update_label.implicitHeight, update_button.implicitHeight)
    function fixed(h) { return { minimum: h, preferred: h, maximum: h } }
    // The column: heading (10 %), selector, spacer, deck-shift row, spacer, Link ID heading, Link
    // ID row, spacer, update row, filler, footer.
    readonly property var cells: Ui.box_distribute(height, 5, [
        { percent: 0.10 }, fixed(32), fixed(5), fixed(deck_shift_height), fixed(5), fixed(16), fixed(30),
        fixed(5), fixed(update_height), { stretch: 1 }, fixed(version_footer.implicitHeight)], 10, 10)

    // A gap between each label and its control: without one the label's last letter meets the
    // control's frame ("Enable Deck ShiftDisabled").
    readonly property real label_gap: 12
    readonly property var deck_shift_cells: Ui.box_distribute(inner_width, label_gap, [
        fixed(deck_shift_label.implicitWidth),
        { minimum: 0, preferred: deck_shift_switch.implicitWidth, maximum: deck_shift_switch.maximum_width }])
    readonly property var update_cells: Ui.box_distribute(inner_width, label_gap, [
        fixed(update_label.implicitWidth), { minimum: 0, preferred: update_button.implicitWidth }])
    // The mode switch takes half of the row while the field exists, else all of it.
    readonly property bool manual: handle.link_id_manual
    readonly property var link_id_cells: manual
        ? Ui.box_distribute(inner_width, 8, [
              { percent: 0.5 },
              { minimum: link_id_loader.item ? link_id_loader.item.natural_width : 0,
                preferred: link_id_loader.item ? link_id_loader.item.natural_width : 0, stretch: 1 }])
        : Ui.box_distribute(inner_width, 0, [{ percent: 1.0 }])

    Item {
        id: settings_column
        objectName: "settings_column"
        anchors.fill: parent

        Text {
            id: protocol_heading
            objectName: "protocol_heading"
            x: 10
            y: root.cells[0].position
            width: root.inner_width
            height: root.cells[0].size
            text: "DJ Hardware Protocol"
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#E0E0E0"
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        DropDown {
            id: protocol_selector
            objectName: "protocol_selector"
            x: 10
            y: root.cells[1].position
            width: root.inner_width
            height: 32
            model: ["Pioneer (Pro DJ Link)", "Denon (StageLinQ)"]
            current_index: root.handle.protocol_index
            // A pick writes the box's own row; the box goes back to following the handle.
            onSelected: (i) => {
                root.handle.protocol_index = i
                root.handle.protocol_changed(i)
                current_index = Qt.binding(() => root.handle.protocol_index)
            }
        }
        Item {
            id: deck_shift_row
            objectName: "deck_shift_row"
            x: 10
            y: root.cells[3].position
            width: root.inner_width
            height: root.cells[3].size
            Text {
                id: deck_shift_label
                objectName: "deck_shift_label"
                width: root.deck_shift_cells[0].size
                height: parent.height
                text: "Enable Deck Shift"
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: "#E0E0E0"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ToggleButton {
                id: deck_shift_switch
                objectName: "deck_shift_switch"
                x: root.deck_shift_cells[1].position
                width: root.deck_shift_cells[1].size
                height: parent.height
                checked: root.handle.deck_shift_enabled
                onToggled: (on) => root.handle.set_deck_shift(on)
            }
        }
        Text {
            id: link_id_heading
            objectName: "link_id_heading"
            x: 10
            y: root.cells[5].position
            width: root.inner_width
            height: 16
            text: "Link ID"
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#E0E0E0"
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            id: link_id_row
            objectName: "link_id_row"
            x: 10
            y: root.cells[6].position
            width: root.inner_width
            height: 30
            DualToggle {
                id: link_id_mode_switch
                objectName: "link_id_mode_switch"
                width: root.link_id_cells[0].size
                height: 30
                left_text: "Auto"
                right_text: "Manual"
                right_selected: root.handle.link_id_manual
                onChanged: (manual) => {
                    root.handle.link_id_manual = manual
                    root.handle.set_link_id_manual(manual)
                }
            }
            Loader {
                id: link_id_loader
                x: root.manual ? root.link_id_cells[1].position : 0
                width: root.manual ? root.link_id_cells[1].size : 0
                height: 30
                active: root.manual
                sourceComponent: LinkIdField {
                    objectName: "link_id_box"
                    width: link_id_loader.width
                    handle: root.handle
                    selection_color: style_palette.accent
                    selected_text_color: style_palette.accent_text
                }
            }
        }
        Item {
            id: update_row
            objectName: "update_row"
            x: 10
            y: root.cells[8].position
            width: root.inner_width
            height: root.cells[8].size
            Text {
                id: update_label
                objectName: "update_label"
                width: root.update_cells[0].size
                height: parent.height
                text: "Check For Update"
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: "#E0E0E0"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            OutlineButton {
                id: update_button
                objectName: "update_button"
                x: root.update_cells[1].position
                width: root.update_cells[1].size
                height: parent.height
                text: "Check"
                onClicked: root.handle.check_for_update()
            }
        }
        Text {
            id: version_footer
            objectName: "version_footer"
            x: 10
            y: root.cells[10].position
            width: root.inner_width
            text: "v" + root.handle.version_text
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: "#808080"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
