import QtQuick

// A player column's label above the routing grid: P1 to P6.
Text {
    property real player: 1
    text: "P" + Math.trunc(player)
    textFormat: Text.PlainText
    font.pixelSize: 10
    color: "#969696"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    height: 20
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
