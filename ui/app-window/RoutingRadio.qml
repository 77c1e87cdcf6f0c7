import QtQuick

// One cell of the routing grid: selected ("●"), taken by another fader ("✕") or free ("○"). A
// click on a selected cell raises clear(), on a free cell select(), on a taken cell nothing.
// The cell never writes its own inputs.
Item {
    id: root
    property bool selected: false
    property bool taken: false
    signal select()
    signal clear()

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
}
