import QtQuick
import Velmaridon

// The manual Link ID field: a framed number entry. Typed text is limited to digits; pasted text
// is not filtered. Every edit writes link_id_number (1 to 8) and raises set_link_id with it;
// while the edit lasts the text stays as typed. Once the edit ends (focus leaves the field,
// Return, or the window closes) the field shows link_id_number again, the Link ID in effect, so
// that "12" left behind reads 8 and "0" reads 1. Escape cancels the edit: the Link ID in effect
// when it began comes back and is reported.
Rectangle {
    id: box
    property ConfigWindowHandle handle
    property color selection_color: "#0078D4"
    property color selected_text_color: "#FFFFFF"
    readonly property real natural_width: Math.max(0, link_id_input.implicitWidth)
    readonly property alias input: link_id_input

    height: 30
    color: "#313131"
    border.width: 2
    border.color: "#646464"

    function is_typed_text_allowed(text) {
        for (let i = 0; i < text.length; ++i) {
            const c = text.charCodeAt(i)
            if (c < 0x30 || c > 0x39)
                return false
        }
        return true
    }
    function apply_edit() {
        if (!box.handle)
            return
        box.handle.link_id_number = box.handle.link_id_from_text(link_id_input.text)
        box.handle.set_link_id(box.handle.link_id_number)
    }
    function show_number() {
        link_id_input.text = Qt.binding(() => box.handle ? String(box.handle.link_id_number) : "")
    }
    // Ends an edit as leaving the field does.
    function end_edit() {
        box.edited = false
        box.show_number()
    }
    // The Link ID in effect when the current edit began, and whether the user has changed it.
    property int number_before_edit: 1
    property bool edited: false
    function cancel_edit() {
        if (box.handle && box.handle.link_id_number !== box.number_before_edit) {
            box.handle.link_id_number = box.number_before_edit
            box.handle.set_link_id(box.handle.link_id_number)
        }
        link_id_input.focus = false
        box.end_edit()
    }

    TextInput {
        id: link_id_input
        objectName: "link_id_input"
        width: 0.9 * box.width
        x: (box.width - width) / 2
        y: 0
        height: 30
        text: box.handle ? String(box.handle.link_id_number) : ""
        font.pixelSize: 15
        color: "#F8F8F8"
        selectionColor: box.selection_color
        selectedTextColor: box.selected_text_color
        horizontalAlignment: TextInput.AlignHCenter
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        // Input methods are asked for digits; their commits are not filtered (see the key filter).
        inputMethodHints: Qt.ImhDigitsOnly
        clip: true
        // Tab moves on (it is never typed), and a field reached by Tab holds its text selected;
        // a click places the cursor instead.
        activeFocusOnTab: true
        onActiveFocusChanged: {
            if (activeFocus) {
                box.number_before_edit = box.handle ? box.handle.link_id_number : 1
                box.edited = false
                if (!pointer.active)
                    selectAll()
            } else {
                box.end_edit()
            }
        }
        PointHandler {
            id: pointer
            acceptedButtons: Qt.LeftButton
        }
        cursorDelegate: Rectangle { width: 1; color: "#F8F8F8"; visible: link_id_input.cursorVisible }
        Accessible.role: Accessible.EditableText
        Accessible.name: text
        Accessible.editable: true

        // Only digits can be typed. Keys that carry no printable text (editing keys, shortcuts
        // such as paste) pass through untouched.
        Keys.onPressed: (event) => {
            const t = event.text
            if (t.length === 0 || (event.modifiers & (Qt.ControlModifier | Qt.MetaModifier)))
                return
            let printable = true
            for (let i = 0; i < t.length; ++i) {
                const c = t.charCodeAt(i)
                if (c < 0x20 || c === 0x7f)
                    printable = false
            }
            if (printable && !box.is_typed_text_allowed(t))
                event.accepted = true
        }
        // A user edit ends the binding to link_id_number; the text stays as entered.
        onTextEdited: {
            text = text
            box.edited = true
            box.apply_edit()
        }
        onAccepted: focus = false
        // Escape belongs to an edit under way; without one it reaches the window.
        Keys.onShortcutOverride: (event) => { if (event.key === Qt.Key_Escape && box.edited) event.accepted = true }
        Keys.onEscapePressed: (event) => {
            if (!box.edited) {
                event.accepted = false
                return
            }
            box.cancel_edit()
        }
    }
}
