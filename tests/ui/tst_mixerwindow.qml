import QtQuick
import QtTest
import Velmaridon

// The mixer-routing window: cells, channel counts, row positions, Save.
Item {
    id: top

    Component { id: handle_component; MixerConfigWindowHandle {} }
    readonly property var window_component: Qt.createComponent("qrc:/qt/qml/Velmaridon/MixerConfigWindow.qml")

    TestCase {
        name: "MixerConfigWindow"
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
            const saved = []
            handle.save.connect(r => saved.push(r))
            return { handle: handle, win: win, saved: saved, find: (name) => findChild(win, name) || find_visual(win.contentItem, name) }
        }
        // Items made by nested repeaters are reached through the visual tree.
        function find_visual(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find_visual(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }
        function cell(t, fader, player) { return find_visual(t.win.contentItem, "cell_" + fader + "_" + player) }
        function glyphs(t, fader) {
            let s = ""
            for (let p = 1; p <= 6; ++p)
                s += findChild(cell(t, fader, p), "glyph").text
            return s
        }

        function test_defaults_and_save() {
            const t = make()
            compare(t.win.title, "Mixer Channel Routing")
            compare(t.find("heading").text, "Mixer 1 \u2014 Channel Routing")
            compare(t.find("channel_button_6").is_chosen, true)
            compare(t.find("channel_button_5").is_chosen, false)
            compare(glyphs(t, 1), "\u25CF\u2715\u2715\u2715\u2715\u2715")
            compare(glyphs(t, 4), "\u2715\u2715\u2715\u25CF\u2715\u2715")
            mouseClick(t.find("save_button"))
            mouseClick(t.find("save_button"))
            compare(t.saved, [[1, 2, 3, 4, 5, 6, 6], [1, 2, 3, 4, 5, 6, 6]])
            t.handle.mixer_index = 2
            compare(t.find("heading").text, "Mixer 2 \u2014 Channel Routing")
            compare(t.win.title, "Mixer Channel Routing")
        }

        function test_channel_counts_data() {
            return [2, 3, 4, 5, 6].map(n => ({ tag: String(n), n: n, save_y: 170 + (n - 2) * 28, column: 216 + (n - 2) * 28 }))
        }
        function test_channel_counts(data) {
            const t = make()
            mouseClick(t.find("channel_button_" + data.n))
            compare(t.handle.channel_count, data.n)
            for (let k = 2; k <= 6; ++k)
                compare(t.find("channel_button_" + k).is_chosen, k === data.n)
            const save = t.find("save_row")
            compare(save.y, data.save_y)
            for (let k = 1; k <= 6; ++k) {
                const row = t.find("fader_row_" + k)
                compare(row.visible, k <= data.n, "row " + k)
                compare(row.height, k <= data.n ? 28 : 0)
            }
            // The window grows with its content so that Save stays in view.
            tryCompare(t.win.contentItem, "height", data.column + 16)
            verify(save.mapToItem(t.win.contentItem, 0, 36).y <= t.win.height)
            mouseClick(t.find("save_button"))
            compare(t.saved[0], [1, 2, 3, 4, 5, 6, data.n])
        }

        function test_cell_clicks() {
            const t = make()
            // Selected cell: clear.
            mouseClick(cell(t, 2, 2))
            compare(t.handle.fader2, 0)
            compare(glyphs(t, 2), "\u2715\u25CB\u2715\u2715\u2715\u2715")
            compare(glyphs(t, 1), "\u25CF\u25CB\u2715\u2715\u2715\u2715")
            // Taken cell: nothing.
            mouseClick(cell(t, 1, 3))
            compare(t.handle.fader1, 1)
            // Free cell: select, replacing the row's former choice.
            mouseClick(cell(t, 1, 2))
            compare(t.handle.fader1, 2)
            compare(glyphs(t, 1), "\u25CB\u25CF\u2715\u2715\u2715\u2715")
            compare(glyphs(t, 3), "\u25CB\u2715\u25CF\u2715\u2715\u2715")
            mouseClick(t.find("save_button"))
            compare(t.saved[0], [2, 0, 3, 4, 5, 6, 6])
            // A press released outside, or another button, changes nothing.
            mousePress(cell(t, 3, 1), 5, 5)
            mouseRelease(t.win.contentItem, 2, 2)
            mouseClick(cell(t, 3, 1), 5, 5, Qt.RightButton)
            compare(t.handle.fader3, 3)
        }

        function test_hidden_faders_free_their_players() {
            const t = make()
            mouseClick(t.find("channel_button_2"))
            compare(glyphs(t, 1), "\u25CF\u2715\u25CB\u25CB\u25CB\u25CB")
            mouseClick(cell(t, 1, 3))
            compare(t.handle.fader1, 3)
            mouseClick(t.find("channel_button_3"))
            // Player 3 is on faders 1 and 3: each shows it selected and taken.
            compare(cell(t, 1, 3).selected, true)
            compare(cell(t, 1, 3).taken, true)
            compare(cell(t, 3, 3).selected, true)
            mouseClick(cell(t, 3, 3))
            compare(t.handle.fader3, 0)
            compare(t.handle.fader1, 3)
        }

        function test_cell_looks() {
            const t = make()
            mouseClick(cell(t, 2, 2))
            const img = grabImage(t.win.contentItem)
            function at(item) { const p = item.mapToItem(t.win.contentItem, 3, 3); return img.pixel(p.x, p.y) }
            verify(Qt.colorEqual(at(cell(t, 1, 1)), "#3D2F10"))
            verify(Qt.colorEqual(at(cell(t, 1, 3)), "#232323"))
            verify(Qt.colorEqual(at(cell(t, 1, 2)), "#323232"))
            verify(Qt.colorEqual(at(t.find("channel_button_6")), "#3D2F10"))
            verify(Qt.colorEqual(at(t.find("channel_button_5")), "#323232"))
            compare(t.find("player_header_4").text, "P4")
        }

        // The window answers the keyboard as the other windows do: Tab and Shift+Tab walk the
        // channel buttons, the cells of the shown rows and Save in reading order.
        function focus_name(win) {
            for (let item = win.activeFocusItem; item; item = item.parent) {
                if (item.objectName !== "")
                    return item.objectName
            }
            return ""
        }
        function test_tab_walks_the_window_in_reading_order_data() {
            return [4, 6].map(n => ({ tag: n + " channels", n: n }))
        }
        function test_tab_walks_the_window_in_reading_order(data) {
            const t = make()
            t.handle.channel_count = data.n
            const order = ["channel_button_2", "channel_button_3", "channel_button_4", "channel_button_5", "channel_button_6"]
            for (let k = 1; k <= data.n; ++k)
                for (let p = 1; p <= 6; ++p)
                    order.push("cell_" + k + "_" + p)
            order.push("save_button")
            const forward = []
            for (let i = 0; i < order.length + 1; ++i) {
                keyClick(Qt.Key_Tab)
                forward.push(focus_name(t.win))
            }
            compare(forward, order.concat([order[0]]))
            const back = []
            for (let i = 0; i < order.length; ++i) {
                keyClick(Qt.Key_Backtab)
                back.push(focus_name(t.win))
            }
            compare(back, order.slice().reverse())
            compare(t.saved, [])
        }

        // Arrows move between the cells of the grid (shown rows only) and between the channel
        // buttons; Space or Return presses the focused one, as a click would.
        function test_arrows_space_and_return() {
            const t = make()
            t.handle.channel_count = 3
            cell(t, 1, 1).forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(focus_name(t.win), "cell_1_2")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            compare(focus_name(t.win), "cell_3_2")
            keyClick(Qt.Key_Down)
            compare(focus_name(t.win), "cell_3_2", "row 4 is hidden")
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Left)
            compare(focus_name(t.win), "cell_3_1", "the first column is the edge")
            keyClick(Qt.Key_Up)
            compare(focus_name(t.win), "cell_2_1")
            // A taken cell: nothing; the selected one clears, a free one selects.
            keyClick(Qt.Key_Space)
            compare(t.handle.fader2, 2)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Return)
            compare(t.handle.fader2, 0)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            compare(focus_name(t.win), "cell_2_5")
            keyClick(Qt.Key_Space)
            compare(t.handle.fader2, 5)
            verify(findChild(cell(t, 2, 5), "focus_frame").visible)
            // Channel buttons.
            t.find("channel_button_3").forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(focus_name(t.win), "channel_button_4")
            keyClick(Qt.Key_Enter)
            compare(t.handle.channel_count, 4)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Space)
            compare(t.handle.channel_count, 2)
            verify(findChild(t.find("channel_button_2"), "focus_frame").visible)
            // Save.
            t.find("save_button").forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            compare(t.saved, [[1, 5, 3, 4, 5, 6, 2], [1, 5, 3, 4, 5, 6, 2]])
        }

        // Ctrl+W and Escape close the window, wherever its focus is.
        function test_keys_close_the_window_data() {
            return [ { tag: "ctrl+w", key: Qt.Key_W, modifiers: Qt.ControlModifier },
                     { tag: "escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier } ]
        }
        function test_keys_close_the_window(data) {
            const t = make()
            keyClick(data.key, data.modifiers)
            tryVerify(() => !t.win.visible)
            t.win.visible = true
            waitForRendering(t.win.contentItem)
            cell(t, 2, 3).forceActiveFocus()
            keyClick(data.key, data.modifiers)
            tryVerify(() => !t.win.visible)
            compare(t.saved, [])
        }
    }
}
