import QtQuick
import QtQuick.Controls.Basic

// The network-warning popup: a dark-red panel centred on the window with a title, the message
// and Dismiss. Only Dismiss closes it. A long message scrolls inside the panel, which is held to
// the window's height less 32, so that the title and Dismiss always stay in view.
Popup {
    id: popup
    property string message: ""
    signal dismissed()

    readonly property real window_width: parent ? parent.width : 0
    readonly property real window_height: parent ? parent.height : 0
    readonly property real fixed_height: 16 + title.implicitHeight + 12 + 12 + 30 + 16
    readonly property real preferred_height: fixed_height + body.implicitHeight
    readonly property real cap: Math.max(fixed_height, window_height - 32)

    width: 360
    height: Math.min(preferred_height, cap)
    x: (window_width - 360) / 2
    y: (window_height - height) / 2
    padding: 0
    modal: false
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        objectName: "warning_panel"
        color: "#2A1C1C"
        border.color: "#C0392B"
        border.width: 2
        radius: 6
    }

    contentItem: Item {
        Text {
            id: title
            objectName: "warning_title"
            x: 16
            y: 16
            width: 328
            text: "\u26A0  Network Warning"
            textFormat: Text.PlainText
            color: "#E74C3C"
            font.pixelSize: 16
            font.weight: 700
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Flickable {
            id: scroller
            objectName: "warning_scroller"
            x: 16
            y: title.y + title.height + 12
            width: 328
            height: Math.max(0, popup.height - popup.fixed_height)
            clip: true
            contentWidth: 328
            contentHeight: body.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            Text {
                id: body
                objectName: "warning_message"
                width: 328
                text: popup.message
                textFormat: Text.PlainText
                color: "#E0E0E0"
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        OutlineButton {
            objectName: "dismiss_button"
            x: 16
            y: scroller.y + scroller.height + 12
            width: 328
            height: 30
            text: "Dismiss"
            onClicked: popup.dismissed()
        }
    }
}
