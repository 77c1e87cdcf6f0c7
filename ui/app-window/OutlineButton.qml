import QtQuick

// A framed push button. A release of the left button after a press on the button raises
// clicked(), wherever the pointer is at the release.
Item {
    id: root
    property string text: "Deck"
    property color background: "#1F1F1F"
    readonly property alias pressed: area.pressed
    signal clicked()

    implicitWidth: label.implicitWidth
    implicitHeight: 30

    // Tab reaches the button; Space or Return presses it.
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.clicked()
            event.accepted = true
        }
    }

    MouseArea {
        id: area
        objectName: "button_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onReleased: root.clicked()
        Accessible.role: Accessible.Button
        Accessible.name: root.text
        Accessible.onPressAction: root.clicked()
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        border.width: 2
        border.color: "#646464"
        // Pressed: the colour with its HSV value halved.
        color: area.pressed ? Qt.darker(root.background, 2.0) : root.background
        Behavior on color {
            ColorAnimation { duration: 50; easing.type: Easing.Linear }
        }

        Text {
            id: label
            objectName: "label"
            x: 0
            y: Math.max(root.height - 30, 0) / 2
            width: root.width
            height: 30
            text: root.text
            textFormat: Text.PlainText
            font.pixelSize: 15
            color: "#E0E0E0"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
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
