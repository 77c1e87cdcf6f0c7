import QtQuick
import QtTest
import Velmaridon

// The configuration window and its manual Link ID field.
Item {
    id: top

    Component { id: handle_component; ConfigWindowHandle {} }
    Component { id: spy_component; SignalSpy {} }
    readonly property var window_component: Qt.createComponent("qrc:/qt/qml/Velmaridon/ConfigWindow.qml")

    TestCase {
        name: "ConfigWindow"
        when: windowShown

        property var made: []
        function cleanup() {
            made.forEach(m => m.win.destroy())
            made.forEach(m => m.handle.destroy())
            made = []
        }
        function make() {
            const handle = handle_component.createObject(null)
            const win = window_component.createObject(null, { handle: handle })
            verify(win, window_component.errorString())
            made.push({ win: win, handle: handle })
            win.visible = true
            waitForRendering(win.contentItem)
            const calls = []
            handle.set_link_id.connect(n => calls.push(["link_id", n, handle.link_id_number]))
            handle.set_link_id_manual.connect(b => calls.push(["manual", b, handle.link_id_manual]))
            handle.protocol_changed.connect(i => calls.push(["protocol", i, handle.protocol_index]))
            handle.set_deck_shift.connect(b => calls.push(["shift", b]))
            handle.check_for_update.connect(() => calls.push(["update"]))
            return { handle: handle, win: win, calls: calls, find: (name) => findChild(win, name) }
        }
        function field(t) { return findChild(t.win, "link_id_input") }

        function test_defaults() {
            const t = make()
            compare(t.win.title, "Configuration")
            compare(t.win.width, 400)
            compare(t.win.height, 300)
            compare(t.win.minimumWidth, 400)
            compare(t.win.maximumHeight, 300)
            compare(findChild(t.find("protocol_selector"), "value_text").text, "Pioneer (Pro DJ Link)")
            compare(t.find("protocol_selector").height, 32)
            compare(t.find("deck_shift_switch").checked, false)
            compare(t.find("link_id_mode_switch").right_selected, false)
            compare(t.find("link_id_box"), null)
            compare(t.find("link_id_mode_switch").width, 380)
            compare(t.find("version_footer").text, "v")
            // The footer's lower edge sits 10 px above the window's.
            const f = t.find("version_footer")
            fuzzyCompare(f.y + f.implicitHeight, 290, 0.01)
        }

        function test_protocol_selector() {
            const t = make()
            t.handle.protocol_index = 1
            compare(findChild(t.find("protocol_selector"), "value_text").text, "Denon (StageLinQ)")
            compare(t.calls, [])
            t.handle.protocol_index = 0
            const d = t.find("protocol_selector")
            mouseClick(d, 50, 16)
            tryVerify(() => d.list_popup.opened)
            const view = d.list_popup.contentItem
            mouseClick(view.itemAtIndex(1), 50, 15)
            compare(t.calls, [["protocol", 1, 1]])
            // After the pick the box still follows the handle.
            t.handle.protocol_index = 0
            compare(findChild(d, "value_text").text, "Pioneer (Pro DJ Link)")
        }

        // The protocol list closes with the window: a reopened window shows no list.
        function test_protocol_list_closes_with_the_window() {
            const t = make()
            const d = t.find("protocol_selector")
            mouseClick(d, 50, 16)
            tryVerify(() => d.list_popup.opened)
            t.win.close()
            tryVerify(() => !t.win.visible)
            t.win.visible = true
            waitForRendering(t.win.contentItem)
            verify(!d.list_popup.visible, "the list is not open after a reopen")
            compare(t.calls, [])
            // It opens again as usual.
            mouseClick(d, 50, 16)
            tryVerify(() => d.list_popup.opened)
        }

        // Tab and Shift+Tab walk the window in reading order, the Link ID field included while
        // it is shown.
        function focus_name(win) {
            for (let item = win.activeFocusItem; item; item = item.parent) {
                if (item.objectName !== "")
                    return item.objectName
            }
            return ""
        }
        function test_tab_walks_the_window_in_reading_order_data() {
            return [
                { tag: "auto", manual: false,
                  order: ["protocol_selector", "deck_shift_switch", "link_id_mode_switch", "update_button"] },
                { tag: "manual", manual: true,
                  order: ["protocol_selector", "deck_shift_switch", "link_id_mode_switch", "link_id_input", "update_button"] },
            ]
        }
        function test_tab_walks_the_window_in_reading_order(data) {
            const t = make()
            t.handle.link_id_manual = data.manual
            t.find("protocol_selector").forceActiveFocus()
            const forward = [focus_name(t.win)]
            for (let i = 0; i < data.order.length; ++i) {
                keyClick(Qt.Key_Tab)
                forward.push(focus_name(t.win))
            }
            compare(forward, data.order.concat([data.order[0]]))
            const back = [focus_name(t.win)]
            for (let i = 0; i < data.order.length; ++i) {
                keyClick(Qt.Key_Backtab)
                back.push(focus_name(t.win))
            }
            compare(back, [data.order[0]].concat(data.order.slice().reverse()))
            compare(t.calls, [])
        }

        function test_keys_press_the_focused_control() {
            const t = make()
            t.find("deck_shift_switch").forceActiveFocus()
            keyClick(Qt.Key_Space)
            t.find("link_id_mode_switch").forceActiveFocus()
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            t.find("update_button").forceActiveFocus()
            keyClick(Qt.Key_Enter)
            compare(t.calls, [["shift", true], ["manual", true, true], ["update"]])
        }

        function test_deck_shift_and_update() {
            const t = make()
            t.handle.deck_shift_enabled = true
            compare(t.find("deck_shift_switch").checked, true)
            mouseClick(t.find("deck_shift_switch"))
            mouseClick(t.find("deck_shift_switch"))
            mouseClick(t.find("update_button"))
            compare(t.calls, [["shift", false], ["shift", true], ["update"]])
        }

        function test_version_footer() {
            const t = make()
            t.handle.version_text = "1.6.6"
            compare(t.find("version_footer").text, "v1.6.6")
        }

        function test_mode_switch_and_field_placement() {
            const t = make()
            const sw = t.find("link_id_mode_switch")
            mouseClick(findChild(sw, "right_half"))
            compare(t.calls, [["manual", true, true]])
            const box = t.find("link_id_box")
            verify(box !== null)
            fuzzyCompare(sw.width, (380 - 8) / 2, 0.01)
            const p = box.mapToItem(t.find("link_id_row"), 0, 0)
            fuzzyCompare(p.x, sw.width + 8, 0.01)
            fuzzyCompare(box.width, (380 - 8) / 2, 0.01)
            compare(box.height, 30)
            mouseClick(findChild(sw, "right_half"))
            compare(t.calls.length, 1, "the chosen half does nothing")
            mouseClick(findChild(sw, "left_half"))
            compare(t.calls[1], ["manual", false, false])
            tryVerify(() => t.find("link_id_box") === null)
            compare(sw.width, 380)
            // A host write shows the field and raises nothing.
            t.handle.link_id_manual = true
            verify(t.find("link_id_box") !== null)
            compare(t.calls.length, 2)
        }

        function test_typed_link_id_data() {
            return [
                { tag: "empty", keys: [Qt.Key_Backspace], text: "", values: [1] },
                { tag: "0", keys: [Qt.Key_Backspace, Qt.Key_0], text: "0", values: [1, 1] },
                { tag: "07", keys: [Qt.Key_Backspace, Qt.Key_0, Qt.Key_7], text: "07", values: [1, 1, 7] },
                { tag: "12", keys: [Qt.Key_Backspace, Qt.Key_1, Qt.Key_2], text: "12", values: [1, 1, 8] },
                { tag: "2.5 refused point", keys: [Qt.Key_Backspace, Qt.Key_2, Qt.Key_Period, Qt.Key_5], text: "25", values: [1, 2, 8] },
                { tag: "-3 refused minus", keys: [Qt.Key_Backspace, Qt.Key_Minus, Qt.Key_3], text: "3", values: [1, 3] },
                { tag: "letters and blanks refused", keys: [Qt.Key_Backspace, Qt.Key_A, Qt.Key_Space, Qt.Key_4], text: "4", values: [1, 4] },
            ]
        }
        function test_typed_link_id(data) {
            const t = make()
            t.handle.link_id_number = 3
            t.handle.link_id_manual = true
            const input = field(t)
            compare(input.text, "3")
            input.forceActiveFocus()
            input.selectAll()
            data.keys.forEach(k => keyClick(k))
            compare(input.text, data.text, "the handler never rewrites the text")
            compare(t.calls.map(c => c[1]), data.values)
            t.calls.forEach(c => compare(c[2], c[1], "link_id_number is written before the callback"))
            compare(t.handle.link_id_number, data.values[data.values.length - 1])
        }

        function test_pasted_text_is_not_filtered_data() {
            return [
                { tag: "2.5", paste: "2.5", value: 2 },
                { tag: "-3", paste: "-3", value: 1 },
                { tag: "word", paste: "hello", value: 1 },
                { tag: "99", paste: "99", value: 8 },
            ]
        }
        function test_pasted_text_is_not_filtered(data) {
            const t = make()
            t.handle.link_id_manual = true
            const input = field(t)
            input.forceActiveFocus()
            input.selectAll()
            keyClick(Qt.Key_Backspace)
            // The clipboard is the platform's; insert as a paste does, bypassing the key filter.
            input.insert(0, data.paste)
            input.textEdited()
            compare(input.text, data.paste)
            compare(t.handle.link_id_number, data.value)
            compare(t.calls[t.calls.length - 1][1], data.value)
        }

        function test_field_follows_until_edited_and_return_only_unfocuses() {
            const t = make()
            t.handle.link_id_manual = true
            const input = field(t)
            t.handle.link_id_number = 5
            compare(input.text, "5")
            input.forceActiveFocus()
            input.selectAll()
            keyClick(Qt.Key_0)
            compare(t.handle.link_id_number, 1)
            t.handle.link_id_number = 6
            compare(input.text, "0", "an edited field no longer follows")
            const n = t.calls.length
            keyClick(Qt.Key_Return)
            verify(!input.activeFocus)
            compare(t.calls.length, n)
            // A field left at 0 comes back showing the number.
            t.handle.link_id_manual = false
            tryVerify(() => field(t) === null)
            t.handle.link_id_number = 1
            t.handle.link_id_manual = true
            tryVerify(() => field(t) !== null)
            compare(field(t).text, "1")
        }

        // Left, the field shows the Link ID in effect, not the text typed: "12" gives 8 and "0"
        // gives 1, also after the window is closed and opened again.
        function test_a_left_field_shows_the_link_id_in_effect_data() {
            return [
                { tag: "12 left by Tab", keys: [Qt.Key_1, Qt.Key_2], leave: "tab", shown: "8" },
                { tag: "0 left by Return", keys: [Qt.Key_0], leave: "return", shown: "1" },
                { tag: "emptied, focus moved away", keys: [Qt.Key_Backspace], leave: "focus", shown: "1" },
                { tag: "07 left by closing", keys: [Qt.Key_0, Qt.Key_7], leave: "close", shown: "7" },
                { tag: "12 left by closing", keys: [Qt.Key_1, Qt.Key_2], leave: "close", shown: "8" },
            ]
        }
        function test_a_left_field_shows_the_link_id_in_effect(data) {
            const t = make()
            t.handle.link_id_number = 3
            t.handle.link_id_manual = true
            const input = field(t)
            input.forceActiveFocus()
            input.selectAll()
            data.keys.forEach(k => keyClick(k))
            if (data.leave === "tab")
                keyClick(Qt.Key_Tab)
            else if (data.leave === "return")
                keyClick(Qt.Key_Return)
            else if (data.leave === "focus")
                t.find("update_button").forceActiveFocus()
            else
                t.win.close()
            if (data.leave !== "close")
                compare(input.text, data.shown)
            t.win.close()
            tryVerify(() => !t.win.visible)
            t.win.visible = true
            waitForRendering(t.win.contentItem)
            compare(field(t).text, data.shown)
            compare(String(t.handle.link_id_number), data.shown)
            // It follows the number in effect again.
            t.handle.link_id_number = 5
            compare(field(t).text, "5")
        }

        // Ctrl+W and Escape close the window; Escape with the protocol list open closes only
        // the list.
        function test_keys_close_the_window_data() {
            return [ { tag: "ctrl+w", key: Qt.Key_W, modifiers: Qt.ControlModifier },
                     { tag: "escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier } ]
        }
        function test_keys_close_the_window(data) {
            const t = make()
            const closing = createTemporaryObject(spy_component, top, { target: t.win, signalName: "closing" })
            keyClick(data.key, data.modifiers)
            compare(closing.count, 1)
            tryVerify(() => !t.win.visible)
            t.win.visible = true
            waitForRendering(t.win.contentItem)
            t.find("deck_shift_switch").forceActiveFocus()
            keyClick(data.key, data.modifiers)
            tryVerify(() => !t.win.visible)
            compare(t.calls, [])
        }
        function test_escape_closes_an_open_list_first() {
            const t = make()
            const d = t.find("protocol_selector")
            d.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryVerify(() => d.list_popup.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !d.list_popup.visible)
            verify(t.win.visible, "the window stays")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !t.win.visible)
            compare(t.calls, [])
        }

        // Escape in the Link ID field cancels the edit: the Link ID in effect before it comes
        // back and is reported; the window stays until the next Escape.
        function test_escape_cancels_a_link_id_edit() {
            const t = make()
            t.handle.link_id_number = 3
            t.handle.link_id_manual = true
            const input = field(t)
            input.forceActiveFocus()
            input.selectAll()
            keyClick(Qt.Key_5)
            keyClick(Qt.Key_0)
            compare(t.handle.link_id_number, 8)
            keyClick(Qt.Key_Escape)
            compare(input.text, "3")
            compare(t.handle.link_id_number, 3)
            compare(t.calls[t.calls.length - 1], ["link_id", 3, 3])
            verify(!input.activeFocus)
            verify(t.win.visible, "the first Escape only ends the edit")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !t.win.visible)
        }
    }
}
