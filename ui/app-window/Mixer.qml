import QtQuick
import Velmaridon

// The mixer card: fader icon and texts coloured by the connected state, the card number in a
// badge; a release of the left or right button after a press on the card raises clicked() or
// right_clicked().
Item {
    id: root
    property string ip: ""
    property string model_name: "DJM900NXS2"
    property int index: 1
    property bool connected: false
    signal clicked()
    signal right_clicked()

    readonly property color icon_color: connected ? "#96FF00" : "#008CFF"
    readonly property color text_color: connected ? "#96FF00" : "#646464"

    Rectangle {
        id: background
        objectName: "card_background"
        anchors.fill: parent
        color: "#1E1E1E"
        border.width: 2
        border.color: "#141414"

        MixerIcon {
            objectName: "mixer_icon"
            x: 10
            y: (root.height - 50) / 2
            color: root.icon_color
            Accessible.role: Accessible.Graphic
        }

        Text {
            objectName: "model_text"
            x: 70
            y: 20
            text: root.model_name
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: root.text_color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "ip_text"
            x: 70
            y: 40
            text: root.ip
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: root.text_color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            objectName: "number_badge"
            x: root.width - 60
            y: 5
            width: 50
            height: 50

            Text {
                objectName: "number_text"
                x: (50 - width) / 2
                y: (50 - height) / 2
                text: String(root.index)
                textFormat: Text.PlainText
                font.pixelSize: 30
                color: "#FFFFFF"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    MouseArea {
        id: area
        objectName: "click_area"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onReleased: (mouse) => {
            if (mouse.button === Qt.LeftButton)
                root.clicked()
            else if (mouse.button === Qt.RightButton)
                root.right_clicked()
        }
        Accessible.role: Accessible.Button
        Accessible.name: root.model_name
        Accessible.onPressAction: root.clicked()
    }
}
