import QtQuick
import QtTest
import Velmaridon

// The main window on its handle: geometry, field reports, per-row card updates, status line,
// the network-warning popup and the hidden picture.
Item {
    id: top

    Component { id: handle_component; AppWindowHandle {} }
    Component { id: model_component; InPlaceListModel {} }
    Component { id: spy_component; SignalSpy {} }
    Component { id: config_handle_component; ConfigWindowHandle {} }
    readonly property var window_component: Qt.createComponent("qrc:/qt/qml/Velmaridon/AppWindow.qml")
    readonly property var config_window_component: Qt.createComponent("qrc:/qt/qml/Velmaridon/ConfigWindow.qml")

    TestCase {
        name: "AppWindow"
        when: windowShown

        property var made: []
        // Windows go before their handles, so that no binding reads a handle that is gone.
        function cleanup() {
            made.forEach(m => m.win.destroy())
            made.forEach(m => m.handle.destroy())
            made = []
        }
        function make(w, h) {
            const handle = handle_component.createObject(null)
            const win = window_component.createObject(null, { handle: handle, width: w, height: h })
            verify(win, window_component.errorString())
            made.push({ win: win, handle: handle })
            win.visible = true
            waitForRendering(win.contentItem)
            return { handle: handle, win: win, find: (name) => findChild(win.contentItem, name) }
        }
        function geometry(item, win) {
            const p = item.mapToItem(win.contentItem, 0, 0)
            return { x: p.x, y: p.y, w: item.width, h: item.height }
        }

        function test_geometry_data() {
            return [
                // A card prefers 280.594 px (a whole deck time at 24 px): at 500 px the two cards
                // share the row and the gap is empty; wider, cards and gap grow alike.
                { tag: "500x800", w: 500, h: 800, dropdown: 314.6, box: 48.4, config: 82.28, port: 72.6, card: 234, gap: 0 },
                { tag: "1000x1000", w: 1000, h: 1000, dropdown: 639.6, box: 98.4, config: 167.28, port: 147.6, card: 416.198, gap: 135.604 },
            ]
        }
        function test_geometry(data) {
            const t = make(data.w, data.h)
            fuzzyCompare(t.find("interface_dropdown").width, data.dropdown, 0.01)
            fuzzyCompare(t.find("link_id_box").width, data.box, 0.01)
            fuzzyCompare(t.find("config_button").width, data.config, 0.01)
            fuzzyCompare(t.find("qtn_port_column").width, data.port, 0.01)
            compare(t.find("qtn_row").height, 50)
            const c1 = geometry(t.find("deck_card_1"), t.win), c2 = geometry(t.find("deck_card_2"), t.win)
            fuzzyCompare(c1.w, data.card, 0.01)
            fuzzyCompare(c2.w, data.card, 0.01)
            fuzzyCompare(c2.x - (c1.x + c1.w) - 16, data.gap, 0.01)
            compare(c1.x, 8)
            const m1 = geometry(t.find("mixer_card_1"), t.win)
            fuzzyCompare(m1.w, data.card, 0.01)
            compare(t.find("analyzer_button").height, 40)
            compare(t.find("player_app_button").height, 40)
            // The last row ends at the bottom padding.
            const r8 = t.find("deck_row_3")
            fuzzyCompare(r8.y + r8.height, data.h - 8, 0.01)
        }

        // Every digit of every deck time lies inside its card: at full size once the window is at
        // its content's preferred width, shrunk to the card's room below it.
        function test_deck_times_fit_their_cards_data() {
            return [
                { tag: "500 px", width: 500, full_size: false },
                { tag: "opening width", width: 0, full_size: true },
                { tag: "wider", width: 1200, full_size: true },
            ]
        }
        function test_deck_times_fit_their_cards(data) {
            const t = make(500, 800)
            const times = createTemporaryObject(model_component, top)
            times.set_rows(["00:00:15:412", "00:00:15:412", "100:59:59:999", "00:00:00:000", "", "00:00:15:412"])
            t.handle.player_times = times
            const width = data.width > 0 ? data.width : Math.ceil(t.win.preferred_width)
            verify(width >= 500, "opening width " + width)
            if (width !== 500) {
                t.win.width = width
                tryCompare(t.win.contentItem, "width", width)
            }
            for (let k = 1; k <= 6; ++k) {
                const card = t.find("deck_card_" + k)
                const text = findChild(card, "time_text")
                const right = text.x + text.paintedWidth
                verify(right <= card.width - 2, "deck " + k + ": time ends at " + right + " in a card " + card.width + " wide")
                // The hours may grow past two digits; the usual text is whole at 24 px.
                if (data.full_size && k !== 3)
                    fuzzyCompare(text.paintedWidth, text.implicitWidth, 0.5, "deck " + k + " at full size")
            }
        }

        function test_extra_height_goes_to_the_card_rows() {
            const t = make(500, 800)
            const names = ["interface_header_row", "interface_row", "qtn_row", "ridiziv_row", "mixer_row", "deck_row_1", "deck_row_2", "deck_row_3"]
            const before = names.map(n => t.find(n).height)
            t.win.height = 1000
            // The platform applies a resize asynchronously.
            tryCompare(t.win.contentItem, "height", 1000)
            const after = names.map(n => t.find(n).height)
            for (let i = 0; i < 4; ++i)
                fuzzyCompare(after[i], before[i], 0.01)
            for (let i = 4; i < 8; ++i)
                fuzzyCompare(after[i] - before[i], 50, 0.01)
            verify(t.win.minimumWidth >= 500)
        }

        // On a 1366 x 768 screen the window is 768 px tall with every card in it: its minimum is
        // the sum of the rows at their least (cards 60 and 150 high), not a fixed 800.
        function test_the_window_fits_a_768_px_screen() {
            const t = make(500, 768)
            tryCompare(t.win.contentItem, "height", 768)
            compare(t.win.height, 768)
            const r8 = t.find("deck_row_3")
            fuzzyCompare(r8.y + r8.height, 768 - 8, 0.01)
            for (let k = 1; k <= 6; ++k) {
                const c = geometry(t.find("deck_card_" + k), t.win)
                verify(c.y + c.h <= 768 - 8 + 0.01, "deck " + k + " ends at " + (c.y + c.h))
            }
            const names = ["interface_header_row", "interface_row", "qtn_row", "ridiziv_row"]
            const fixed = names.reduce((sum, n) => sum + t.find(n).height, 0)
            fuzzyCompare(t.win.minimumHeight, 8 + fixed + 60 + 3 * 150 + 7 * 8 + 8, 0.01)
            verify(t.win.minimumHeight < 768, t.win.minimumHeight)
            // At its minimum every card row is at its least.
            t.win.height = Math.ceil(t.win.minimumHeight)
            tryCompare(t.win.contentItem, "height", Math.ceil(t.win.minimumHeight))
            fuzzyCompare(t.find("mixer_row").height, 60 + (t.win.height - t.win.minimumHeight) / 4, 0.01)
            fuzzyCompare(t.find("deck_row_1").height, 150 + (t.win.height - t.win.minimumHeight) / 4, 0.01)
        }

        function test_defaults() {
            const t = make(500, 800)
            compare(t.win.title, "Velmaridon Ridiziv")
            compare(t.find("interface_label").text, "Pro DJ Link Network Interface")
            compare(t.find("link_id_text").text, "0")
            compare(t.find("qtn_ip_input").text, "127.0.0.1")
            compare(t.find("qtn_port_input").text, "3650")
            compare(t.find("multicast_toggle").checked, false)
            compare(t.find("ridiziv_toggle").text, "Start")
            compare(t.find("status_line"), null)
            compare(findChild(t.find("deck_card_1"), "firmware_text").text, "3.11")
            compare(findChild(t.find("deck_card_2"), "time_text").text, "00:00:00:00")
            compare(findChild(t.find("mixer_card_1"), "model_text").text, "")
        }

        function test_header_follows_protocol_data() {
            return [ { tag: "0", p: 0, text: "Pro DJ Link Network Interface" }, { tag: "1", p: 1, text: "StageLinQ Network Interface" },
                     { tag: "2", p: 2, text: "StageLinQ Network Interface" }, { tag: "-1", p: -1, text: "StageLinQ Network Interface" } ]
        }
        function test_header_follows_protocol(data) {
            const t = make(500, 800)
            t.handle.protocol_index = data.p
            compare(t.find("interface_label").text, data.text)
        }

        function test_field_reports() {
            const t = make(500, 800)
            const ips = [], ports = []
            t.handle.ip_changed.connect(s => ips.push(s))
            t.handle.port_changed.connect(n => ports.push(n))
            // A host write before any edit is reported once; the same text again is not.
            t.handle.qtn_ip_text = "10.0.0.5"
            t.handle.qtn_ip_text = "10.0.0.5"
            compare(ips, ["10.0.0.5"])
            t.handle.qtn_port_number = 3650
            compare(ports, [])
            // Typing reports each distinct text in order.
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            port.selectAll()
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_3)
            keyClick(Qt.Key_6)
            keyClick(Qt.Key_5)
            keyClick(Qt.Key_1)
            compare(ports, [0, 3, 36, 365, 3651])
            // After an edit the host no longer reaches the field.
            t.handle.qtn_port_number = 1234
            compare(port.text, "3651")
            compare(ports.length, 5)
        }

        // Each way an edit ends raises qtn_edit_finished, after the text it ends on was
        // reported; keystrokes before it raise none.
        function test_end_of_edit_data() {
            return [
                { tag: "return", leave: () => keyClick(Qt.Key_Return) },
                { tag: "tab", leave: () => keyClick(Qt.Key_Tab) },
                { tag: "focus moves away", leave: (t) => t.find("qtn_ip_input").forceActiveFocus() },
                { tag: "escape", leave: () => keyClick(Qt.Key_Escape), port: 3650 },
                { tag: "window closes", leave: (t) => t.win.end_edits() },
            ]
        }
        function test_end_of_edit(data) {
            const t = make(500, 800)
            const events = []
            t.handle.port_changed.connect(n => events.push(n))
            t.handle.qtn_edit_finished.connect(() => events.push("end"))
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            port.selectAll()
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_7)
            keyClick(Qt.Key_0)
            compare(events, [0, 7, 70])
            data.leave(t)
            const reports = data.port === undefined ? [0, 7, 70] : [0, 7, 70, data.port]
            const first_end = events.indexOf("end")
            compare(events.slice(0, first_end), reports)
            // Closing ends the edits of both fields; nothing else follows an end.
            verify(events.slice(first_end).every(e => e === "end"))
        }

        // A port is digits only, blanks around it aside (the IP field's rule); any other text
        // reports no port (0) and is marked.
        function test_port_text_numbers_data() {
            return [
                { tag: "3650.9", text: "3650.9", n: 0 }, { tag: "-1", text: "-1", n: 0 },
                { tag: "abc", text: "abc", n: 0 }, { tag: "9999999999", text: "9999999999", n: 2147483647 },
                { tag: "16777217", text: "16777217", n: 16777217 }, { tag: "70000", text: "70000", n: 70000 },
                { tag: "1e3", text: "1e3", n: 0 }, { tag: "+4004", text: "+4004", n: 0 },
                { tag: "0x10", text: "0x10", n: 0 }, { tag: "40 02", text: "40 02", n: 0 },
                { tag: "arabic-indic digits", text: "\u0664\u0660\u0660\u0662", n: 0 },
                { tag: "pasted with a newline", text: "4006\n", n: 4006 },
                { tag: "typed with a blank", text: "4002 ", n: 4002 },
                { tag: "tab before", text: "\t4003", n: 4003 },
                { tag: "leading zero", text: "04004", n: 4004 },
            ]
        }
        function test_port_text_numbers(data) {
            const t = make(500, 800)
            const ports = []
            t.handle.port_changed.connect(n => ports.push(n))
            const port = t.find("qtn_port_input")
            port.text = data.text
            compare(ports, [data.n])
            const taken = data.n >= 1 && data.n <= 65535
            compare(port.port_valid, taken)
            compare(t.find("qtn_port_frame").border.width, taken ? 0 : 2)
        }

        // A port with blanks around it is taken as it stands, and leaving the field shows it
        // as the number in effect; "1e3" or "+4004" is marked and goes back.
        function test_port_field_left_on_a_text_data() {
            return [
                { tag: "pasted 4006 and a newline", text: "4006\n", shown: "4006", port: 4006 },
                { tag: "typed 4002 and a blank", text: "4002 ", shown: "4002", port: 4002 },
                { tag: "leading zero", text: "04004", shown: "4004", port: 4004 },
                { tag: "1e3", text: "1e3", shown: "3650", port: 3650 },
                { tag: "+4004", text: "+4004", shown: "3650", port: 3650 },
            ]
        }
        function test_port_field_left_on_a_text(data) {
            const t = make(500, 800)
            t.handle.port_changed.connect(n => { if (n >= 1 && n <= 65535) t.handle.qtn_port_number = n })
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            port.text = data.text
            t.find("qtn_ip_input").forceActiveFocus()
            compare(port.text, data.shown)
            compare(t.handle.qtn_port_number, data.port)
            compare(t.find("qtn_port_frame").border.width, 0)
        }

        function test_port_outside_the_range_is_marked_and_reverts() {
            const t = make(500, 800)
            const port = t.find("qtn_port_input")
            const frame = t.find("qtn_port_frame")
            compare(frame.border.width, 0)
            port.forceActiveFocus()
            port.text = "70000"
            verify(!port.port_valid)
            compare(frame.border.width, 2)
            t.find("qtn_ip_input").forceActiveFocus()
            compare(port.text, "3650")
            verify(port.port_valid)
            port.forceActiveFocus()
            port.text = ""
            verify(!port.port_valid)
        }

        // Every text change is reported, intermediate ones included; a field left with a refused
        // port goes back to the port in effect before the edit began, and reports it.
        function test_refused_port_goes_back_to_the_port_before_the_edit_data() {
            return [
                { tag: "focus moves away", leave: "focus" },
                { tag: "return", leave: "return" },
            ]
        }
        function test_refused_port_goes_back_to_the_port_before_the_edit(data) {
            const t = make(500, 800)
            const ports = []
            // What the shell does: a port in range is taken and shown as the one in effect.
            t.handle.port_changed.connect(n => {
                ports.push(n)
                if (n >= 1 && n <= 65535)
                    t.handle.qtn_port_number = n
            })
            const port = t.find("qtn_port_input")
            const frame = t.find("qtn_port_frame")
            const leave = () => {
                if (data.leave === "focus")
                    t.find("qtn_ip_input").forceActiveFocus()
                else
                    keyClick(Qt.Key_Return)
            }
            const type = (keys) => {
                port.forceActiveFocus()
                port.selectAll()
                keyClick(Qt.Key_Backspace)
                keys.forEach(k => keyClick(k))
            }
            type([Qt.Key_7, Qt.Key_0, Qt.Key_0, Qt.Key_0, Qt.Key_0])
            compare(ports, [0, 7, 70, 700, 7000, 70000])
            compare(t.handle.qtn_port_number, 7000)
            compare(frame.border.width, 2)
            leave()
            compare(port.text, "3650")
            compare(ports[ports.length - 1], 3650)
            compare(t.handle.qtn_port_number, 3650)
            compare(frame.border.width, 0)
            // A port that is taken stays; the next refused edit goes back to it.
            type([Qt.Key_4, Qt.Key_0, Qt.Key_0, Qt.Key_0])
            leave()
            compare(port.text, "4000")
            compare(t.handle.qtn_port_number, 4000)
            type([Qt.Key_9, Qt.Key_9, Qt.Key_9, Qt.Key_9, Qt.Key_9])
            compare(t.handle.qtn_port_number, 9999)
            leave()
            compare(port.text, "4000")
            compare(t.handle.qtn_port_number, 4000)
            // An emptied field goes back too.
            type([])
            leave()
            compare(port.text, "4000")
        }

        // The QTN IP field marks a text that is no IPv4 address as the port field marks a refused
        // port, and left on one it goes back to the address in effect before the edit.
        function test_qtn_ip_field_marks_and_refuses_what_is_no_address_data() {
            return [
                { tag: "word", text: "not-an-ip", valid: false },
                { tag: "three parts", text: "10.1.1", valid: false },
                { tag: "port run on", text: "10.1.1.14000", valid: false },
                { tag: "empty", text: "", valid: false },
                { tag: "address", text: "10.1.1.2", valid: true },
                { tag: "address with blanks", text: " 10.1.1.2 ", valid: true, shown: "10.1.1.2" },
            ]
        }
        function test_qtn_ip_field_marks_and_refuses_what_is_no_address(data) {
            const t = make(500, 800)
            const ips = []
            t.handle.ip_changed.connect(s => ips.push(s))
            const ip = t.find("qtn_ip_input")
            const frame = t.find("qtn_ip_frame")
            compare(frame.border.width, 0)
            ip.forceActiveFocus()
            ip.text = data.text
            compare(ips[ips.length - 1], data.text, "every change is reported")
            compare(frame.border.width, data.valid ? 0 : 2)
            verify(Qt.colorEqual(frame.border.color, t.find("qtn_port_frame").border.color))
            t.find("qtn_port_input").forceActiveFocus()
            const shown = data.valid ? (data.shown || data.text) : "127.0.0.1"
            compare(ip.text, shown)
            compare(ips[ips.length - 1], shown)
            compare(frame.border.width, 0)
        }

        // Tab and Shift+Tab walk the fields and buttons in reading order, round the window.
        function focus_name(win) {
            for (let item = win.activeFocusItem; item; item = item.parent) {
                if (item.objectName !== "")
                    return item.objectName
            }
            return ""
        }
        function test_tab_walks_the_window_in_reading_order() {
            const t = make(500, 800)
            const order = ["interface_dropdown", "config_button", "qtn_ip_input", "qtn_port_input",
                           "multicast_toggle", "waveform_toggle", "ridiziv_toggle", "analyzer_button",
                           "player_app_button"]
            t.find("interface_dropdown").forceActiveFocus()
            const forward = [focus_name(t.win)]
            for (let i = 0; i < order.length; ++i) {
                keyClick(Qt.Key_Tab)
                forward.push(focus_name(t.win))
            }
            compare(forward, order.concat([order[0]]))
            const back = [focus_name(t.win)]
            for (let i = 0; i < order.length; ++i) {
                keyClick(Qt.Key_Tab, Qt.ShiftModifier)
                back.push(focus_name(t.win))
            }
            compare(back, [order[0]].concat(order.slice().reverse()))
        }

        // "10.1.1.1", Tab, "4000": the address and the port land in their own fields.
        function test_tab_between_the_qtn_fields() {
            const t = make(500, 800)
            const ips = [], ports = []
            t.handle.ip_changed.connect(s => ips.push(s))
            t.handle.port_changed.connect(n => ports.push(n))
            const ip = t.find("qtn_ip_input"), port = t.find("qtn_port_input")
            ip.forceActiveFocus()
            ip.selectAll()
            keyClick(Qt.Key_Backspace)
            for (const c of "10.1.1.1")
                keyClick(c)
            keyClick(Qt.Key_Tab)
            verify(port.activeFocus)
            for (const c of "4000")
                keyClick(c)
            compare(ip.text, "10.1.1.1")
            compare(port.text, "4000")
            compare(ips[ips.length - 1], "10.1.1.1")
            compare(ports[ports.length - 1], 4000)
            // Reached by Tab a field's text is selected; a click places the cursor instead.
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            compare(ip.selectedText, "10.1.1.1")
            mouseClick(port, 3, port.height / 2)
            verify(port.activeFocus)
            compare(port.selectedText, "")
        }

        // A focused button, switch or drop-down answers the keyboard as it answers a click.
        function test_keys_press_the_focused_control() {
            const t = make(500, 800)
            const seen = []
            t.handle.open_config.connect(() => seen.push("config"))
            t.handle.multicast_disabled.connect(b => seen.push(["m", b]))
            t.handle.ip_box_opened.connect(() => seen.push("opened"))
            t.find("config_button").forceActiveFocus()
            keyClick(Qt.Key_Space)
            t.find("multicast_toggle").forceActiveFocus()
            keyClick(Qt.Key_Return)
            const d = t.find("interface_dropdown")
            d.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryVerify(() => d.list_popup.opened)
            compare(seen, ["config", ["m", true], "opened"])
            keyClick(Qt.Key_Escape)
            tryVerify(() => !d.list_popup.visible)
        }

        // Closing the window ends an edit as leaving the field does: a refused text left in a
        // field never stays behind in the setting that the shut-down saves.
        function test_closing_ends_a_refused_edit() {
            const t = make(500, 800)
            const ports = [], ips = []
            t.handle.port_changed.connect(n => ports.push(n))
            t.handle.ip_changed.connect(s => ips.push(s))
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            port.text = "70000"
            const ip = t.find("qtn_ip_input")
            ip.text = "10.1.1"
            t.win.close()
            compare(port.text, "3650")
            compare(ports[ports.length - 1], 3650)
            compare(ip.text, "127.0.0.1")
            compare(ips[ips.length - 1], "127.0.0.1")
        }

        // A refused text that came from the host (a host name or nothing as the saved QTN
        // address, port 0) is what the field holds: leaving the field or closing the window
        // keeps it and reports no default in its place.
        function test_a_refused_text_from_the_host_stays_data() {
            return [
                { tag: "host name", field: "qtn_ip_input", ip: "qtn-host.local", shown: "qtn-host.local" },
                { tag: "empty address", field: "qtn_ip_input", ip: "", shown: "" },
                { tag: "port 0", field: "qtn_port_input", port: 0, shown: "0" },
            ]
        }
        function test_a_refused_text_from_the_host_stays(data) {
            const t = make(500, 800)
            const ips = [], ports = []
            t.handle.ip_changed.connect(s => ips.push(s))
            t.handle.port_changed.connect(n => ports.push(n))
            if (data.ip !== undefined)
                t.handle.qtn_ip_text = data.ip
            if (data.port !== undefined)
                t.handle.qtn_port_number = data.port
            const field = t.find(data.field)
            compare(field.text, data.shown)
            verify(!field.acceptable)
            field.forceActiveFocus()
            t.find(data.field === "qtn_ip_input" ? "qtn_port_input" : "qtn_ip_input").forceActiveFocus()
            compare(field.text, data.shown, "left on it")
            field.forceActiveFocus()
            t.win.close()
            compare(field.text, data.shown, "closed on it")
            verify(ips.every(s => s === data.ip), JSON.stringify(ips))
            verify(ports.every(n => n === data.port), JSON.stringify(ports))
        }

        // Ctrl+Q quits from any window of the program the way closing the main window does:
        // the main window is asked to close (the shell's quit and save follow from that), and a
        // refused text left in a field goes back first.
        function test_ctrl_q_closes_the_main_window_from_any_window_data() {
            return [ { tag: "main window", from_config: false }, { tag: "configuration window", from_config: true } ]
        }
        function test_ctrl_q_closes_the_main_window_from_any_window(data) {
            const t = make(500, 800)
            const ports = []
            t.handle.port_changed.connect(n => ports.push(n))
            const closing = createTemporaryObject(spy_component, top, { target: t.win, signalName: "closing" })
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            port.text = "70000"
            let config = null
            if (data.from_config) {
                const handle = config_handle_component.createObject(null)
                config = config_window_component.createObject(null, { handle: handle })
                made.push({ win: config, handle: handle })
                config.visible = true
                config.requestActivate()
                tryVerify(() => config.active)
            }
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(closing.count, 1)
            tryVerify(() => !t.win.visible)
            compare(port.text, "3650")
            compare(ports[ports.length - 1], 3650)
            if (config)
                verify(config.visible, "Ctrl+Q closes the main window, the shell ends the rest")
        }

        // Escape in a QTN field cancels the edit: the text, and with it the setting, goes back
        // to what was in effect when the edit began.
        function test_escape_cancels_a_field_edit_data() {
            return [
                { tag: "port", field: "qtn_port_input", keys: "4000", before: "3650" },
                { tag: "ip", field: "qtn_ip_input", keys: "10.9.9.9", before: "127.0.0.1" },
            ]
        }
        function test_escape_cancels_a_field_edit(data) {
            const t = make(500, 800)
            const ips = [], ports = []
            t.handle.ip_changed.connect(s => ips.push(s))
            t.handle.port_changed.connect(n => ports.push(n))
            const input = t.find(data.field)
            input.forceActiveFocus()
            input.selectAll()
            for (const c of data.keys)
                keyClick(c)
            compare(input.text, data.keys)
            keyClick(Qt.Key_Escape)
            compare(input.text, data.before)
            verify(!input.activeFocus, "the edit is over")
            if (data.field === "qtn_port_input")
                compare(ports[ports.length - 1], Number(data.before))
            else
                compare(ips[ips.length - 1], data.before)
            verify(t.win.visible)
        }

        function test_interface_selector() {
            const t = make(500, 800)
            const seen = []
            t.handle.ip_box_opened.connect(() => seen.push("opened"))
            t.handle.interface_changed.connect(i => seen.push(i))
            t.handle.interface_names.set_rows(["169.254.10.2", "192.168.1.20"])
            t.handle.interface_index = 3
            const d = t.find("interface_dropdown")
            compare(findChild(d, "value_text").text, "")
            t.handle.interface_index = 0
            compare(findChild(d, "value_text").text, "169.254.10.2")
            mouseClick(d, 50, 15)
            tryVerify(() => d.list_popup.opened)
            mouseClick(d.list_popup.contentItem.itemAtIndex(1), 50, 15)
            compare(seen, ["opened", 1])
            compare(t.handle.interface_index, 1)
            // The box keeps showing the handle's row after a pick, so a refresh that moves the
            // chosen address (or a choice the handler puts elsewhere) moves the box with it.
            t.handle.interface_names.set_rows(["192.168.1.20", "10.0.0.9", "169.254.10.2"])
            t.handle.interface_index = 0
            compare(d.current_index, 0)
            compare(findChild(d, "value_text").text, "192.168.1.20")
            t.handle.interface_changed.connect(i => { t.handle.interface_index = 2 })
            mouseClick(d, 50, 15)
            tryVerify(() => d.list_popup.opened)
            mouseClick(d.list_popup.contentItem.itemAtIndex(1), 50, 15)
            compare(findChild(d, "value_text").text, "169.254.10.2")
            t.handle.interface_index = 1
            compare(findChild(d, "value_text").text, "10.0.0.9")
        }

        function test_switch_callbacks() {
            const t = make(500, 800)
            const seen = []
            t.handle.multicast_disabled.connect(b => seen.push(["m", b]))
            t.handle.nfs_disabled.connect(b => seen.push(["n", b]))
            t.handle.bridge_toggled.connect(b => seen.push(["b", b, t.handle.bridge_on]))
            t.handle.multicast_enabled = true
            compare(t.find("multicast_toggle").checked, true)
            mouseClick(t.find("multicast_toggle"))
            mouseClick(t.find("waveform_toggle"))
            mouseClick(t.find("ridiziv_toggle"))
            compare(seen, [["m", false], ["n", true], ["b", true, true]])
            compare(t.find("ridiziv_toggle").text, "Stop")
        }

        function test_buttons_and_mixer_cards() {
            const t = make(500, 800)
            const seen = []
            t.handle.open_config.connect(() => seen.push("config"))
            t.handle.open_analyzer.connect(() => seen.push("analyzer"))
            t.handle.open_player.connect(() => seen.push("player"))
            t.handle.open_mixer_config.connect(k => seen.push("mixer " + k))
            mouseClick(t.find("config_button"))
            mouseClick(t.find("analyzer_button"))
            mouseClick(t.find("player_app_button"))
            mouseClick(t.find("mixer_card_1"), 50, 30, Qt.RightButton)
            mouseClick(t.find("mixer_card_2"), 50, 30, Qt.RightButton)
            mouseClick(t.find("mixer_card_1"), 50, 30)
            compare(seen, ["config", "analyzer", "player", "mixer 1", "mixer 2"])
            compare(t.win.picture_flying, false)
        }

        function test_flying_picture() {
            const t = make(500, 800)
            const pic = t.find("flying_picture")
            compare(pic.x, -70)
            verify(t.find("picture_clip").clip)
            mouseClick(t.find("mixer_card_2"), 50, 30)
            verify(t.win.picture_flying)
            verify(!t.find("picture_clip").clip)
            tryCompare(pic, "x", 510, 8000)
            t.win.width = 600
            tryCompare(t.win.contentItem, "width", 600)
            compare(pic.x, 610)
        }

        function test_per_row_card_updates() {
            const t = make(500, 800)
            const times = createTemporaryObject(model_component, top)
            times.set_rows(["a", "b", "c", "d", "e", "f"])
            t.handle.player_times = times
            const texts = [1, 2, 3, 4, 5, 6].map(k => findChild(t.find("deck_card_" + k), "time_text"))
            const spies = texts.map(x => createTemporaryObject(spy_component, top, { target: x, signalName: "textChanged" }))
            times.set_row(2, "changed")
            compare(texts[2].text, "changed")
            compare(spies.map(s => s.count), [0, 0, 1, 0, 0, 0])
            // A replaced status model refreshes every card.
            const status = createTemporaryObject(model_component, top)
            status.set_rows([true, true, true, true, true, true])
            t.handle.player_status = status
            for (let k = 1; k <= 6; ++k)
                verify(t.find("deck_card_" + k).connected)
            // A short model leaves the later cards at empty values.
            const beats = createTemporaryObject(model_component, top)
            beats.set_rows([3])
            t.handle.player_beats = beats
            compare(t.find("deck_card_1").beat, 3)
            compare(t.find("deck_card_6").beat, 0)
            t.handle.player_models = null
            compare(t.find("deck_card_4").model_name, "")
        }

        // An empty card lights no beat box, whatever its beat row holds; a deck whose device
        // goes takes its lit beat with it.
        function test_beat_boxes_of_empty_and_gone_decks() {
            const t = make(500, 800)
            const lit = (k) => findChild(t.find("deck_card_" + k), "beat_grid").lit
            for (let k = 1; k <= 6; ++k)
                compare(lit(k), 0, "card " + k + " before any device")
            const beats = createTemporaryObject(model_component, top)
            beats.set_rows([3, 2, 1, 1, 1, 1])
            t.handle.player_beats = beats
            const status = createTemporaryObject(model_component, top)
            status.set_rows([true, true, false, false, false, false])
            t.handle.player_status = status
            compare([1, 2, 3, 4, 5, 6].map(lit), [3, 2, 0, 0, 0, 0])
            // Deck 2's device goes; its beat row keeps the last beat.
            status.set_row(1, false)
            compare([1, 2, 3, 4, 5, 6].map(lit), [3, 0, 0, 0, 0, 0])
        }

        // A press outside the QTN fields (the Start switch, a card) ends their edit as Tab
        // does, before the switch reports its toggle; a press in a field keeps it.
        function test_a_press_outside_the_fields_ends_their_edit_data() {
            return [
                { tag: "start switch", target: "ridiziv_toggle", toggles: true },
                { tag: "deck card", target: "deck_card_3", toggles: false },
                { tag: "mixer card", target: "mixer_card_1", toggles: false },
            ]
        }
        function test_a_press_outside_the_fields_ends_their_edit(data) {
            const t = make(500, 800)
            const events = []
            t.handle.port_changed.connect(n => events.push(n))
            t.handle.qtn_edit_finished.connect(() => events.push("end"))
            t.handle.bridge_toggled.connect(b => events.push("toggled"))
            const port = t.find("qtn_port_input")
            port.forceActiveFocus()
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_4)
            compare(events, [0, 4])
            // A press inside the field is the field's own.
            mouseClick(port, 5, port.height / 2)
            verify(port.activeFocus)
            mouseClick(t.find(data.target))
            verify(!port.activeFocus)
            compare(port.selectedText, "")
            const expected = data.toggles ? [0, 4, "end", "toggled"] : [0, 4, "end"]
            compare(events, expected)
            // A stray key afterwards changes no field.
            keyClick(Qt.Key_5)
            compare(port.text, "4")
            compare(t.find("qtn_ip_input").text, "127.0.0.1")
        }

        function test_status_line_data() {
            return [
                { tag: "empty", text: "", shown: false },
                { tag: "one space", text: " ", shown: true },
                { tag: "long", text: "The network adapter 169.254.10.2 is gone; the bridge waits for it to come back and will restart by itself when it does.", shown: true },
            ]
        }
        function test_status_line(data) {
            const t = make(500, 800)
            const row = t.find("ridiziv_row"), button = t.find("analyzer_button")
            const row_before = row.height, deck_before = t.find("deck_row_1").height
            t.handle.status_warning = data.text
            const line = t.find("status_line")
            compare(line !== null, data.shown)
            if (!data.shown) {
                compare(row.height, row_before)
                return
            }
            compare(line.text, "\u26A0  " + data.text)
            verify(Qt.colorEqual(line.color, "#F39C12"))
            compare(line.width, t.find("ridiziv_column").width)
            fuzzyCompare(row.height, row_before + 5 + line.contentHeight, 0.01)
            // The buttons keep their height beside it.
            compare(button.height, 40)
            compare(t.find("player_app_button").height, 40)
            verify(t.find("deck_row_1").height < deck_before)
            // The status line never overlaps the row below.
            const bottom = line.mapToItem(t.win.contentItem, 0, line.contentHeight).y
            verify(bottom <= t.find("mixer_row").y, bottom)
            t.handle.status_warning = ""
            compare(t.find("status_line"), null)
            compare(row.height, row_before)
        }

        function test_popup() {
            const t = make(500, 800)
            const popup = t.find("port_warning_popup") || findChild(t.win, "port_warning_popup")
            t.handle.port_warning = "Could not bind port 50000."
            t.handle.show_port_warning()
            t.handle.port_warning += "\n\nSecond warning."
            t.handle.show_port_warning()
            tryVerify(() => popup.opened)
            compare(popup.message, "Could not bind port 50000.\n\nSecond warning.")
            compare(popup.width, 360)
            fuzzyCompare(popup.x, (500 - 360) / 2, 0.01)
            fuzzyCompare(popup.y, (800 - popup.height) / 2, 0.01)
            // Clicks outside do not close it.
            mouseClick(t.win.contentItem, 5, 790)
            verify(popup.visible)
            // Stays centred after a resize.
            t.win.width = 800
            t.win.height = 900
            tryCompare(t.win.contentItem, "height", 900)
            tryCompare(t.win.contentItem, "width", 800)
            fuzzyCompare(popup.x, (800 - 360) / 2, 0.01)
            fuzzyCompare(popup.y, (900 - popup.height) / 2, 0.01)
            mouseClick(findChild(popup.contentItem, "dismiss_button"))
            compare(t.handle.port_warning, "")
            tryVerify(() => !popup.visible)
        }

        // The host withdraws messages whose condition ended; with none left, the popup closes.
        function test_popup_closes_when_its_text_is_withdrawn() {
            const t = make(500, 800)
            const popup = findChild(t.win, "port_warning_popup")
            t.handle.port_warning = "First.\n\nSecond."
            t.handle.show_port_warning()
            tryVerify(() => popup.opened)
            t.handle.port_warning = "Second."
            wait(0)
            verify(popup.visible)
            t.handle.port_warning = ""
            tryVerify(() => !popup.visible)
        }

        function test_popup_with_a_very_long_text() {
            const t = make(500, 800)
            const popup = findChild(t.win, "port_warning_popup")
            let text = ""
            for (let i = 0; i < 200; ++i)
                text += "Warning line " + i + " about a port that could not be bound.\n"
            t.handle.port_warning = text
            t.handle.show_port_warning()
            tryVerify(() => popup.opened)
            verify(popup.height <= 800 - 32)
            const dismiss = findChild(popup.contentItem, "dismiss_button")
            const bottom = dismiss.mapToItem(t.win.contentItem, 0, dismiss.height).y
            verify(bottom <= 800, bottom)
            mouseClick(dismiss)
            tryVerify(() => !popup.visible)
            compare(t.handle.port_warning, "")
        }
    }
}
