import QtQuick
import QtQuick.Shapes

// One row of a drop-down list: a check mark slot and a label; a left click raises clicked().
Item {
    id: root
    property string text: "Option"
    property bool selected: false
    // Lit as under the pointer: the row the keyboard has walked to.
    property bool highlighted: false
    signal clicked()

    implicitHeight: 30
    height: 30

    MouseArea {
        id: area
        objectName: "row_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        // A click is a press and a release inside the row, judged at the release.
        onReleased: (mouse) => { if (contains(Qt.point(mouse.x, mouse.y))) root.clicked() }

        Accessible.role: Accessible.ListItem
        Accessible.name: root.text
        Accessible.selected: root.selected
        Accessible.onPressAction: root.clicked()

        Rectangle {
            id: background
            objectName: "row_background"
            anchors.fill: parent
            color: area.containsMouse || root.highlighted ? "#464646" : "#323232"

            Shape {
                id: check_mark
                objectName: "check_mark"
                x: 5
                y: 9.5
                width: 11
                height: 11
                visible: root.selected
                ShapePath {
                    strokeColor: "#E0E0E0"
                    strokeWidth: 2
                    fillColor: "transparent"
                    startX: 1; startY: 5.5
                    PathLine { x: 4; y: 9 }
                    PathLine { x: 10; y: 1.5 }
                }
            }

            Text {
                id: label
                objectName: "row_text"
                x: 21
                width: Math.max(0, root.width - 21)
                height: 30
                text: root.text
                textFormat: Text.PlainText
                color: "#E0E0E0"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
