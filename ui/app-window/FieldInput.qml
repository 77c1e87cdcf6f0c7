import QtQuick

// A QTN text field. It shows source_text until the user edits it; from then on it keeps its own
// text. Every distinct text, typed or written by the host, is reported once and in order through
// text_changed_to; the text at creation counts as already reported.
//
// accepts (a function of the text, or null for any text) tells the texts the host takes from
// the others, which are marked by the parent and are only steps of an edit: when the user leaves
// the field (focus moves away, or Return) on a refused text, the field goes back to the text in
// effect before the edit began, and reports it like any other change. normal_text (a function
// of a taken text, or null) gives the form a taken text is shown in once the edit ends, so that
// blanks around it do not stay behind. Escape cancels an edit: the text in effect before it
// comes back, reported as any other change. Every end of an edit (Return, Tab, focus moved away,
// Escape, end_edit) raises edit_finished after the text it leaves has been reported.
TextInput {
    id: input
    property string source_text: ""
    property bool user_edited: false
    property string last_reported: ""
    property var accepts: null
    property var normal_text: null
    readonly property bool acceptable: accepts ? accepts(text) : true
    // The last taken text, and that text when the current edit began.
    property string text_in_effect: ""
    property string text_before_edit: ""
    signal text_changed_to(string text)
    signal edit_finished()

    font.pixelSize: 15
    color: "#A2A2A2"
    verticalAlignment: TextInput.AlignVCenter
    horizontalAlignment: TextInput.AlignLeft
    cursorDelegate: Rectangle { width: 1; color: "#A2A2A2"; visible: input.cursorVisible }
    selectByMouse: true
    clip: true
    // Tab moves on to the next field (it never enters the text), and a field reached by Tab
    // holds its text selected, so typing replaces it.
    activeFocusOnTab: true
    Accessible.role: Accessible.EditableText
    Accessible.name: text
    Accessible.editable: true

    function end_edit() {
        if (!(accepts ? accepts(text) : true))
            text = text_before_edit
        else if (normal_text && normal_text(text) !== text)
            text = normal_text(text)
        text_before_edit = text_in_effect
        edit_finished()
    }
    // An edit is under way while the focused field holds another text than when it began.
    readonly property bool editing: activeFocus && text !== text_before_edit
    function cancel_edit() {
        text = text_before_edit
        focus = false
    }
    // Escape belongs to the edit while there is one: the window's own use of it waits.
    Keys.onShortcutOverride: (event) => { if (event.key === Qt.Key_Escape && input.editing) event.accepted = true }
    Keys.onEscapePressed: (event) => {
        if (!input.editing) {
            event.accepted = false
            return
        }
        input.cancel_edit()
    }
    onActiveFocusChanged: {
        if (activeFocus) {
            text_before_edit = text_in_effect
            if (!pointer.active)
                selectAll()
        } else {
            end_edit()
        }
    }
    onAccepted: end_edit()

    // A press places the cursor where it lands, so focus taken by a click selects nothing.
    PointHandler {
        id: pointer
        acceptedButtons: Qt.LeftButton
    }

    Component.onCompleted: {
        text = source_text
        last_reported = text
        text_in_effect = text
        text_before_edit = text
    }
    // What the host writes is in effect even when it is refused (a host name from the settings
    // file): left on it, the field keeps it rather than going back to an earlier default.
    onSource_textChanged: {
        if (user_edited)
            return
        text = source_text
        text_in_effect = source_text
        text_before_edit = source_text
    }
    onTextEdited: user_edited = true
    onTextChanged: {
        if (accepts ? accepts(text) : true)
            text_in_effect = text
        if (text === last_reported)
            return
        last_reported = text
        text_changed_to(text)
    }
}
