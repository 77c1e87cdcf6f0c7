import QtQuick

// The warning line under the Start Ridiziv switch: the warning sign, two spaces and the text,
// wrapped at the column's width.
Text {
    property string warning: ""
    text: "\u26A0  " + warning
    textFormat: Text.PlainText
    color: "#F39C12"
    font.pixelSize: 12
    wrapMode: Text.WordWrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
