import QtQuick
import Velmaridon

// A two-option switch: a rounded bar split into a left and a right half, the chosen half lit.
// A click on the half that is not chosen selects it and raises changed(right_selected); a click
// on the chosen half does nothing; a host write raises nothing.
Item {
    id: root
    property string left_text: "Auto"
    property string right_text: "Manual"
    property bool right_selected: false
    signal changed(bool value)

    implicitWidth: left_label.implicitWidth + right_label.implicitWidth + 2
    implicitHeight: Math.max(left_label.implicitHeight, right_label.implicitHeight)

    // Each half starts at its label's width; the width beyond the labels and the divider is
    // shared equally (both halves stretch 1), so the halves are equal only when the labels are.
    readonly property var cells: Ui.box_distribute(width, 0, [
        { minimum: 0, preferred: left_label.implicitWidth, stretch: 1 },
        { minimum: 2, preferred: 2, maximum: 2 },
        { minimum: 0, preferred: right_label.implicitWidth, stretch: 1 }])

    function choose(right) {
        if (root.right_selected === right)
            return
        root.right_selected = right
        root.changed(root.right_selected)
    }

    // Tab reaches the switch; Left and Right choose a half, Space the other half.
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Left)
            root.choose(false)
        else if (event.key === Qt.Key_Right)
            root.choose(true)
        else if (event.key === Qt.Key_Space)
            root.choose(!root.right_selected)
        else
            return
        event.accepted = true
    }

    readonly property color lit_ground: "#3D2F10"
    readonly property color dim_ground: "#1E1E1E"
    readonly property color lit_text: "#F5BE41"
    readonly property color dim_text: "#A0A0A0"

    Item {
        id: corner_clip
        objectName: "corner_clip"
        width: root.width
        height: root.height
        clip: true

        MouseArea {
            id: left_half
            objectName: "left_half"
            x: 0
            width: root.cells[0].size
            height: root.height
            acceptedButtons: Qt.LeftButton
            onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.choose(false) }
            Accessible.role: Accessible.RadioButton
            Accessible.name: root.left_text
            Accessible.checkable: true
            Accessible.checked: !root.right_selected
            Accessible.onPressAction: root.choose(false)
            Accessible.onToggleAction: root.choose(false)

            // Rounded on the outer side only; the square patch keeps the inner corners square.
            Rectangle {
                id: left_highlight
                objectName: "left_highlight"
                width: parent.width
                height: root.height
                radius: 2
                color: root.right_selected ? root.dim_ground : root.lit_ground
                Rectangle {
                    x: parent.width / 2
                    width: parent.width / 2
                    height: parent.height
                    color: parent.color
                }
                Text {
                    id: left_label
                    objectName: "left_label"
                    x: (left_half.width - width) / 2
                    y: (root.height - height) / 2
                    text: root.left_text
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: root.right_selected ? root.dim_text : root.lit_text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Rectangle {
            id: divider
            objectName: "divider"
            x: root.cells[1].position
            width: 2
            height: root.height
            color: "#646464"
        }

        MouseArea {
            id: right_half
            objectName: "right_half"
            x: root.cells[2].position
            width: root.cells[2].size
            height: root.height
            acceptedButtons: Qt.LeftButton
            onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.choose(true) }
            Accessible.role: Accessible.RadioButton
            Accessible.name: root.right_text
            Accessible.checkable: true
            Accessible.checked: root.right_selected
            Accessible.onPressAction: root.choose(true)
            Accessible.onToggleAction: root.choose(true)

            Rectangle {
                id: right_highlight
                objectName: "right_highlight"
                width: parent.width
                height: root.height
                radius: 2
                color: root.right_selected ? root.lit_ground : root.dim_ground
                Rectangle {
                    width: parent.width / 2
                    height: parent.height
                    color: parent.color
                }
                Text {
                    id: right_label
                    objectName: "right_label"
                    x: (right_half.width - width) / 2
                    y: (root.height - height) / 2
                    text: root.right_text
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: root.right_selected ? root.lit_text : root.dim_text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        color: "transparent"
        border.width: 2
        border.color: "#646464"
        radius: 2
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
