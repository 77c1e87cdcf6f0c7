import QtQuick

// The on/off switch behind ToggleButton and ToggleButton2. A left click (press and release on
// the switch) flips checked and then raises toggled(checked); a host write raises nothing.
Item {
    id: root
    property bool checked: false
    property string on_text: "Enabled"
    property string off_text: "Disabled"
    property string text: checked ? on_text : off_text
    // Layout limits: at least 25 high; ToggleButton is at most 60 wide.
    property real maximum_width: Infinity
    readonly property real minimum_height: 25
    signal toggled(bool checked)

    implicitWidth: Math.min(label.implicitWidth, maximum_width)
    implicitHeight: Math.max(label.implicitHeight, minimum_height)

    function click() {
        root.checked = !root.checked
        root.toggled(root.checked)
    }

    // Tab reaches the switch; Space or Return flips it.
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.click()
            event.accepted = true
        }
    }

    MouseArea {
        id: area
        objectName: "toggle_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        // A click is a press and a release inside the switch, judged at the release.
        onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.click() }
        Accessible.role: Accessible.CheckBox
        Accessible.name: root.text
        Accessible.checkable: true
        Accessible.checked: root.checked
        Accessible.onPressAction: root.click()
        Accessible.onToggleAction: root.click()
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        border.width: 2
        border.color: root.checked ? "#F5BE41" : "#C80000"
        color: root.checked ? "#3D2F10" : "#320000"

        Text {
            id: label
            objectName: "label"
            x: (root.width - width) / 2
            y: (root.height - height) / 2
            text: root.text
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#C8C8C8"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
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
