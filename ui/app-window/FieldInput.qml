import QtQuick

// A QTN text field. It shows source_text until the user edits it; from then on it keeps its own
// text. Every distinct text, typed or written by the host, is reported once and in order through
// text_changed_to; the text at creation counts as already reported.
TextInput {
    id: input
    property string source_text: ""
    property bool user_edited: false
    property string last_reported: ""
    signal text_changed_to(string text)

    font.pixelSize: 15
    color: "#A2A2A2"
    verticalAlignment: TextInput.AlignVCenter
    horizontalAlignment: TextInput.AlignLeft
    cursorDelegate: Rectangle { width: 1; color: "#A2A2A2"; visible: input.cursorVisible }
    selectByMouse: true
    clip: true
    Accessible.role: Accessible.EditableText
    Accessible.name: text
    Accessible.editable: true

    Component.onCompleted: {
        text = source_text
        last_reported = text
    }
    onSource_textChanged: if (!user_edited) text = source_text
    onTextEdited: user_edited = true
    onTextChanged: {
        if (text === last_reported)
            return
        last_reported = text
        text_changed_to(text)
    }
}
