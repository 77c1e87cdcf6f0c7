import QtQuick

// One cell of the routing grid: selected ("●"), taken by another fader ("✕") or free ("○"). A
// click on a selected cell raises clear(), on a free cell select(), on a taken cell nothing.
// The cell never writes its own inputs. Tab reaches the cell; Space or Return clicks it, and the
// arrows ask the window to move the focus to a neighbouring cell (move).
Item {
    id: root
    property bool selected: false
    property bool taken: false
    signal select()
    signal clear()
    signal move(int columns, int rows)

    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
            root.click()
        else if (event.key === Qt.Key_Left)
            root.move(-1, 0)
        else if (event.key === Qt.Key_Right)
            root.move(1, 0)
        else if (event.key === Qt.Key_Up)
            root.move(0, -1)
        else if (event.key === Qt.Key_Down)
            root.move(0, 1)
        else
            return
        event.accepted = true
    }

    implicitWidth: glyph.implicitWidth
    implicitHeight: glyph.implicitHeight

    readonly property string state_name: selected ? "selected" : taken ? "taken" : "free"

    function click() {
        if (root.selected)
            root.clear()
        else if (!root.taken)
            root.select()
    }

    MouseArea {
        id: area
        objectName: "cell_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.click() }
    }
    Rectangle {
        objectName: "cell_face"
        anchors.fill: parent
        color: root.selected ? "#3D2F10" : root.taken ? "#232323" : "#323232"
        border.width: 1
        border.color: root.selected ? "#F5BE41" : "#3C3C3C"
        Text {
            id: glyph
            objectName: "glyph"
            x: (root.width - width) / 2
            y: (root.height - height) / 2
            text: root.selected ? "\u25CF" : root.taken ? "\u2715" : "\u25CB"
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: root.selected ? "#F5BE41" : root.taken ? "#505050" : "#787878"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Keyboard focus, shown inside the cell's edge.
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
