import QtQuick

// A QTN text field. It shows source_text until the user edits it; from then on it keeps its own
// text. Every distinct text, typed or written by the host, is reported once and in order through
// text_changed_to; the text at creation counts as already reported.
//
// A text the host refuses (acceptable false) is only a step of an edit: when the user leaves the
// field (focus moves away, or Return) while it is refused, the field goes back to the text in
// effect before the edit began, and that text is reported like any other change.
TextInput {
    id: input
    property string source_text: ""
    property bool user_edited: false
    property string last_reported: ""
    property bool acceptable: true
    // The text in effect when the edit begins with a refused text in the field.
    property string text_in_effect: source_text
    property string text_before_edit: ""
    signal text_changed_to(string text)

    function begin_edit() { text_before_edit = acceptable ? text : text_in_effect }
    function end_edit() {
        if (!acceptable)
            text = text_before_edit
        if (acceptable)
            text_before_edit = text
    }
    onActiveFocusChanged: activeFocus ? begin_edit() : end_edit()
    onAccepted: end_edit()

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
