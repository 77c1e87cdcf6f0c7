import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Velmaridon

// A dark box showing the chosen row of a list of strings; a left click opens the list below it
// and a click on a row chooses that row. The model is a plain list or an in-place list model.
Item {
    id: root
    property var model: ["Option 1", "Option 2", "Option 3"]
    property int current_index: 0
    signal opened()
    signal selected(int index)

    // The list popup while it is shown (Qt keeps one popup object; it is re-opened each time).
    readonly property alias list_popup: popup
    readonly property string current_text: current_row.valid ? String(current_row.value) : ""

    implicitHeight: 30
    implicitWidth: value_text.implicitWidth + 20

    // Tab reaches the box; Space, Return or Down opens its list (Escape closes it).
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Down) {
            root.open_list(true)
            event.accepted = true
        }
    }
    readonly property real minimum_width: 20

    RowReader {
        id: current_row
        model: root.model
        row: root.current_index
        fallback: ""
    }
    RowReader {
        id: counter
        model: root.model
        row: -1
    }

    // A list opened from the keyboard lights the chosen row and is walked with Up and Down.
    property bool keyboard_walk: false
    function open_list(by_keyboard) {
        root.opened()
        if (popup.visible)
            popup.close()
        root.keyboard_walk = by_keyboard === true
        rows.currentIndex = Math.max(0, Math.min(root.current_index, counter.count - 1))
        popup.open()
    }

    // Runs in the control's own scope, so a handler that replaces the model (and with it the
    // row that was clicked) cannot pull the ground from under the remaining steps.
    function choose(index) {
        root.current_index = index
        root.selected(index)
        popup.close()
    }

    MouseArea {
        id: click_area
        objectName: "click_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.open_list() }
        Accessible.role: Accessible.ComboBox
        Accessible.name: root.current_text
        Accessible.onPressAction: root.open_list()
    }

    Rectangle {
        id: background
        objectName: "background"
        anchors.fill: parent
        color: "#141414"

        Text {
            id: value_text
            objectName: "value_text"
            x: 5
            y: 5
            width: Math.max(0, root.width - 20)
            height: Math.max(0, root.height - 10)
            clip: true
            text: root.current_text
            textFormat: Text.PlainText
            color: "#E0E0E0"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Shape {
            id: arrow
            objectName: "arrow"
            x: root.width - 15
            y: 5
            width: 10
            height: 20
            // Path coordinates span 10 x 17; the figure is scaled to its 10 x 20 box.
            readonly property real sy: 20 / 17
            ShapePath {
                strokeColor: "#FFFFFF"
                strokeWidth: 2
                fillColor: "transparent"
                startX: 0; startY: 5 * arrow.sy
                PathLine { x: 5; y: 0 }
                PathLine { x: 10; y: 5 * arrow.sy }
                PathLine { x: 0; y: 5 * arrow.sy }
            }
            ShapePath {
                strokeColor: "#FFFFFF"
                strokeWidth: 2
                fillColor: "transparent"
                startX: 0; startY: 12 * arrow.sy
                PathLine { x: 5; y: 17 * arrow.sy }
                PathLine { x: 10; y: 12 * arrow.sy }
                PathLine { x: 0; y: 12 * arrow.sy }
            }
        }
    }

    Popup {
        id: popup
        objectName: "list_popup"
        x: 0
        y: root.height
        width: root.width
        padding: 0
        margins: 0
        focus: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        // Qt 6.4 draws popups inside the window: keep the list within the space below the box
        // and let it scroll, so that every row can be reached.
        readonly property real full_height: 30 * counter.count
        property real room: full_height
        function measure_room() {
            const w = root.Window.window
            room = w ? Math.max(0, w.height - root.mapToItem(null, 0, root.height).y) : full_height
        }
        onAboutToShow: measure_room()
        Connections {
            target: root.Window.window
            function onHeightChanged() { popup.measure_room() }
            // The list belongs to the window's showing: closing the window closes it, so that a
            // reopened window shows no list left over from before.
            // (The window's visible property still reads true while it announces the hide.)
            function onVisibleChanged(shown) { if (!shown) popup.close() }
        }
        height: Math.min(full_height, room)

        background: Rectangle {
            objectName: "list_background"
            color: "#000000"
        }

        contentItem: ListView {
            id: rows
            objectName: "list_view"
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: counter.count
            focus: true
            keyNavigationEnabled: false
            // Escape closes the open list (the popup's own rule) before a window's shortcut
            // can take it.
            Keys.onShortcutOverride: (event) => { if (event.key === Qt.Key_Escape) event.accepted = true }
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                    const step = event.key === Qt.Key_Up ? -1 : 1
                    if (root.keyboard_walk)
                        rows.currentIndex = Math.max(0, Math.min(rows.count - 1, rows.currentIndex + step))
                    root.keyboard_walk = true
                    rows.positionViewAtIndex(rows.currentIndex, ListView.Contain)
                } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                           && root.keyboard_walk && rows.currentIndex >= 0 && rows.currentIndex < rows.count) {
                    root.choose(rows.currentIndex)
                } else {
                    return
                }
                event.accepted = true
            }
            // A list cut by the window's edge shows how far it scrolls.
            ScrollBar.vertical: ScrollBar {
                objectName: "list_scroll_indicator"
                policy: rows.contentHeight > rows.height + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                contentItem: Rectangle {
                    implicitWidth: 6
                    implicitHeight: 6
                    radius: 3
                    color: "#A0A0A0"
                }
            }
            delegate: ClickableRow {
                id: list_row
                required property int index
                width: rows.width
                text: row_text.valid ? String(row_text.value) : ""
                selected: index === root.current_index
                highlighted: root.keyboard_walk && ListView.isCurrentItem
                onClicked: root.choose(index)
                RowReader {
                    id: row_text
                    model: root.model
                    row: list_row.index
                    fallback: ""
                }
            }
        }
    }

    // Keyboard focus, shown inside the control's edge.
    Rectangle {
        objectName: "focus_frame"
        anchors.fill: parent
        anchors.margins: 3
        color: "transparent"
        border.width: 1
        border.color: "#E0E0E0"
        visible: root.activeFocus
    }
}
