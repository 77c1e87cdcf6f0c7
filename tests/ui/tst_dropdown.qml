import QtQuick
import QtTest
import Velmaridon

// DropDown with ClickableRow rows: opening, choosing, closing, live models, out-of-range indexes
// and a list that stays inside the window.
Item {
    id: top
    width: 400
    height: 600

    Component { id: dropdown; DropDown { x: 10; y: 10; width: 200; height: 30 } }
    Component { id: model_component; InPlaceListModel {} }
    Component { id: spy_component; SignalSpy {} }

    TestCase {
        name: "DropDown"
        when: windowShown

        function open(d) {
            mouseClick(d, 50, 15)
            tryVerify(() => d.list_popup.opened)
            waitForRendering(d.list_popup.contentItem)
        }
        function rows_of(d) {
            const view = d.list_popup.contentItem
            const out = []
            for (let i = 0; i < view.count; ++i) {
                view.positionViewAtIndex(i, 0)
                out.push(view.itemAtIndex(i))
            }
            view.positionViewAtBeginning()
            return out
        }
        // Popups live in the window's overlay: sample the window at the item's place.
        function pixel(item, x, y) {
            const p = item.mapToItem(top, x, y)
            return grabImage(top).pixel(p.x, p.y)
        }
        function row_texts(d) { return rows_of(d).map(r => r.text) }
        function checked_rows(d) {
            const out = []
            rows_of(d).forEach((r, i) => { if (r.selected) out.push(i) })
            return out
        }

        function test_defaults_and_choosing() {
            const d = createTemporaryObject(dropdown, top)
            const opened = createTemporaryObject(spy_component, top, { target: d, signalName: "opened" })
            const selected = createTemporaryObject(spy_component, top, { target: d, signalName: "selected" })
            compare(findChild(d, "value_text").text, "Option 1")
            open(d)
            compare(opened.count, 1)
            compare(d.list_popup.y, 30)
            compare(d.list_popup.height, 90)
            compare(row_texts(d), ["Option 1", "Option 2", "Option 3"])
            // A list that fits does not scroll and shows no indicator.
            const bar = findChild(d.list_popup.contentItem, "list_scroll_indicator")
            verify(bar === null || !bar.visible)
            compare(checked_rows(d), [0])
            mouseClick(rows_of(d)[2], 50, 15)
            compare(d.current_index, 2)
            compare(selected.count, 1)
            compare(selected.signalArguments[0][0], 2)
            tryVerify(() => !d.list_popup.visible)
            compare(findChild(d, "value_text").text, "Option 3")
        }

        function test_current_row_is_chosen_again() {
            const d = createTemporaryObject(dropdown, top)
            const selected = createTemporaryObject(spy_component, top, { target: d, signalName: "selected" })
            open(d)
            mouseClick(rows_of(d)[0], 50, 15)
            compare(selected.count, 1)
            compare(selected.signalArguments[0][0], 0)
            tryVerify(() => !d.list_popup.visible)
        }

        function test_closing_without_choice_data() {
            return [ { tag: "click outside", escape: false }, { tag: "escape", escape: true } ]
        }
        function test_closing_without_choice(data) {
            const d = createTemporaryObject(dropdown, top, { current_index: 1 })
            const selected = createTemporaryObject(spy_component, top, { target: d, signalName: "selected" })
            open(d)
            if (data.escape)
                keyClick(Qt.Key_Escape)
            else
                mouseClick(top, 350, 550)
            tryVerify(() => !d.list_popup.visible)
            compare(selected.count, 0)
            compare(d.current_index, 1)
        }

        function test_press_on_box_released_elsewhere_does_not_open() {
            const d = createTemporaryObject(dropdown, top)
            const opened = createTemporaryObject(spy_component, top, { target: d, signalName: "opened" })
            mousePress(d, 50, 15)
            mouseRelease(top, 350, 550)
            compare(opened.count, 0)
            verify(!d.list_popup.visible)
            mouseClick(d, 50, 15, Qt.RightButton)
            compare(opened.count, 0)
        }

        function test_value_text_data() {
            return [
                { tag: "index past the end", model: ["a", "b", "c"], index: 5, text: "" },
                { tag: "negative index", model: ["a", "b", "c"], index: -1, text: "" },
                { tag: "empty model", model: [], index: 0, text: "" },
                { tag: "missing model", model: undefined, index: 0, text: "" },
                { tag: "plain", model: ["a", "b", "c"], index: 1, text: "b" },
            ]
        }
        function test_value_text(data) {
            const d = createTemporaryObject(dropdown, top, { model: data.model, current_index: data.index })
            compare(findChild(d, "value_text").text, data.text)
        }

        function test_out_of_range_index_is_repaired_by_a_choice() {
            const d = createTemporaryObject(dropdown, top, { current_index: 5 })
            open(d)
            compare(checked_rows(d), [])
            mouseClick(rows_of(d)[1], 50, 15)
            compare(d.current_index, 1)
            compare(findChild(d, "value_text").text, "Option 2")
        }

        function test_empty_model_opens_empty() {
            const d = createTemporaryObject(dropdown, top, { model: [] })
            const opened = createTemporaryObject(spy_component, top, { target: d, signalName: "opened" })
            mouseClick(d, 50, 15)
            compare(opened.count, 1)
            compare(d.list_popup.height, 0)
        }

        function test_live_model_while_open() {
            const m = createTemporaryObject(model_component, top)
            m.set_rows(["10.0.0.1", "10.0.0.2"])
            const d = createTemporaryObject(dropdown, top, { model: m, current_index: 1 })
            open(d)
            compare(row_texts(d), ["10.0.0.1", "10.0.0.2"])
            m.set_row(0, "192.168.1.5")
            compare(row_texts(d), ["192.168.1.5", "10.0.0.2"])
            m.set_rows(["a", "b", "c", "d"])
            tryCompare(d.list_popup, "height", 120)
            compare(row_texts(d), ["a", "b", "c", "d"])
            compare(checked_rows(d), [1])
            d.current_index = 3
            compare(checked_rows(d), [3])
            d.model = ["x"]
            tryCompare(d.list_popup, "height", 30)
            compare(findChild(d, "value_text").text, "")
        }

        function test_model_replaced_inside_selected() {
            const d = createTemporaryObject(dropdown, top)
            d.selected.connect(i => { d.model = ["new " + i] })
            open(d)
            mouseClick(rows_of(d)[2], 50, 15)
            tryVerify(() => !d.list_popup.visible)
            compare(d.current_index, 2)
            compare(findChild(d, "value_text").text, "")
            d.current_index = 0
            compare(findChild(d, "value_text").text, "new 2")
        }

        function test_long_list_stays_inside_the_window() {
            const names = []
            for (let i = 0; i < 40; ++i)
                names.push("10.0.0." + i)
            const d = createTemporaryObject(dropdown, top, { model: names })
            const selected = createTemporaryObject(spy_component, top, { target: d, signalName: "selected" })
            open(d)
            const bottom = d.list_popup.contentItem.mapToItem(null, 0, d.list_popup.height).y
            verify(bottom <= top.Window.window.height, "list bottom " + bottom)
            verify(d.list_popup.height < 40 * 30)
            // A list that scrolls says so: its scroll indicator is drawn over the rows' right end.
            const view = d.list_popup.contentItem
            const bar = findChild(view, "list_scroll_indicator")
            verify(bar !== null, "a scroll indicator")
            verify(bar.visible)
            const handle = bar.contentItem
            verify(handle.height > 0 && handle.width > 0)
            verify(!Qt.colorEqual(pixel(handle, handle.width / 2, handle.height / 2), "#323232"),
                   "the indicator is drawn")
            // The last row can be reached by scrolling.
            view.positionViewAtEnd()
            const last = view.itemAtIndex(39)
            verify(last !== null)
            mouseClick(last, 50, 15)
            compare(selected.signalArguments[0][0], 39)
        }

        function test_long_value_text_keeps_the_arrow() {
            const d = createTemporaryObject(dropdown, top, { model: ["a very long interface name that does not fit at all"] })
            compare(findChild(d, "value_text").width, 180)
            compare(findChild(d, "arrow").x, 185)
            compare(findChild(d, "arrow").width, 10)
        }

        // Opened from the keyboard, the list is walked with Up and Down from the chosen row, and
        // Return chooses the row walked to, as a click would.
        function test_keyboard_choice_data() {
            return [
                { tag: "down", start: 0, keys: [Qt.Key_Down], chosen: 1 },
                { tag: "down twice then up", start: 0, keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Up], chosen: 1 },
                { tag: "stops at the end", start: 1, keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Down], chosen: 2 },
                { tag: "stops at the top", start: 1, keys: [Qt.Key_Up, Qt.Key_Up], chosen: 0 },
                { tag: "the chosen row again", start: 2, keys: [], chosen: 2 },
                { tag: "escape", start: 1, keys: [Qt.Key_Down, Qt.Key_Escape], chosen: -1 },
            ]
        }
        function test_keyboard_choice(data) {
            const d = createTemporaryObject(dropdown, top, { current_index: data.start })
            const selected = createTemporaryObject(spy_component, top, { target: d, signalName: "selected" })
            d.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryVerify(() => d.list_popup.opened)
            data.keys.forEach(k => keyClick(k))
            if (data.chosen >= 0) {
                const row = d.list_popup.contentItem.itemAtIndex(data.chosen)
                verify(Qt.colorEqual(pixel(row, 150, 2), "#464646"), "the row walked to is lit")
                keyClick(Qt.Key_Return)
            }
            tryVerify(() => !d.list_popup.visible)
            compare(selected.count, data.chosen >= 0 ? 1 : 0)
            if (data.chosen >= 0)
                compare(selected.signalArguments[0][0], data.chosen)
            compare(d.current_index, data.chosen >= 0 ? data.chosen : data.start)
        }

        function test_row_look() {
            const d = createTemporaryObject(dropdown, top, { current_index: 0 })
            open(d)
            const r = rows_of(d)
            verify(Qt.colorEqual(pixel(r[1], 150, 2), "#323232"))
            mouseMove(r[1], 150, 15)
            tryVerify(() => Qt.colorEqual(pixel(r[1], 150, 2), "#464646"))
            verify(Qt.colorEqual(pixel(r[0], 150, 2), "#323232"))
            verify(findChild(r[0], "check_mark").visible)
            verify(!findChild(r[1], "check_mark").visible)
            compare(findChild(r[0], "check_mark").y, 9.5)
        }
    }
}
