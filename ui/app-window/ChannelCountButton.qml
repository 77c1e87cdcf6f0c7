import QtQuick

// One of the channel-count buttons 2 to 6: chosen while the window's count is its number; a
// click makes its number the count. Tab reaches the button; Space or Return presses it, and Left
// and Right ask the window to move the focus to the next button (move).
Item {
    id: root
    property real number: 2
    property int channel_count: 6
    signal chosen(int count)
    signal move(int steps)

    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
            root.chosen(root.count_of(root.number))
        else if (event.key === Qt.Key_Left)
            root.move(-1)
        else if (event.key === Qt.Key_Right)
            root.move(1)
        else
            return
        event.accepted = true
    }

    width: 28
    height: 24
    implicitWidth: 28
    implicitHeight: 24
    readonly property bool is_chosen: Math.abs(channel_count - number) < 0.000001

    // The integer part of the number, saturated to 32 bits; NaN gives 0.
    function count_of(n) {
        if (isNaN(n))
            return 0
        if (n >= 2147483647)
            return 2147483647
        if (n <= -2147483648)
            return -2147483648
        return Math.trunc(n)
    }

    MouseArea {
        objectName: "button_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.chosen(root.count_of(root.number)) }
    }
    Rectangle {
        objectName: "button_face"
        anchors.fill: parent
        color: root.is_chosen ? "#3D2F10" : "#323232"
        border.width: 1
        border.color: root.is_chosen ? "#F5BE41" : "#505050"
        Text {
            objectName: "button_text"
            x: (28 - width) / 2
            y: (24 - height) / 2
            text: String(root.count_of(root.number))
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: root.is_chosen ? "#F5BE41" : "#A0A0A0"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Keyboard focus, shown inside the button's edge.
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
