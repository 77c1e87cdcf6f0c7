import QtQuick
import QtTest
import Velmaridon

// Player and Mixer cards and the beat boxes: sampled colours for each state, flag rules, clicks.
Item {
    id: top
    width: 700
    height: 420

    Component { id: player; Player { width: 300; height: 160 } }
    Component { id: mixer; Mixer { width: 300; height: 80; y: 200 } }
    Component { id: grid; BeatGrid { width: 215; y: 300 } }
    Component { id: model_component; InPlaceListModel {} }
    Component { id: spy_component; SignalSpy {} }

    TestCase {
        name: "Cards"
        when: windowShown

        function pixel(item, x, y) {
            const p = item.mapToItem(top, x, y)
            return grabImage(top).pixel(p.x, p.y)
        }
        function same(a, b) { return Qt.colorEqual(a, b) }
        function visible_flags(card) {
            let n = 0
            const bg = findChild(card, "card_background")
            for (let i = 0; i < bg.children.length; ++i)
                if (bg.children[i].objectName === "firmware_flag" && bg.children[i].visible)
                    ++n
            return n
        }

        function test_player_defaults() {
            const c = createTemporaryObject(player, top)
            compare(findChild(c, "number_text").text, "1")
            compare(findChild(c, "time_text").text, "00:00:000")
            compare(findChild(c, "model_text").text, "CDJ3000")
            compare(findChild(c, "ip_text").text, "127.0.0.1")
            compare(findChild(c, "firmware_text").text, "1.0.0")
            compare(findChild(c, "time_text").font.family, "7-Segment")
            waitForRendering(c)
            // Blue icon (outer ring at the top of the platter), card and border colours.
            verify(same(pixel(c, 35, 13), "#008CFF"))
            verify(same(pixel(c, 150, 5), "#1E1E1E"))
            verify(same(pixel(c, 0, 80), "#141414"))
            verify(same(pixel(c, 11, 100), "#FFFFFF"))
            compare(visible_flags(c), 0)
        }

        function test_player_status_colour_data() {
            return [
                { tag: "silent, not connected", connected: false, silent: true, colour: "#008CFF" },
                { tag: "connected", connected: true, silent: false, colour: "#96FF00" },
                { tag: "connected and silent", connected: true, silent: true, colour: "#F5BE41" },
            ]
        }
        function test_player_status_colour(data) {
            const c = createTemporaryObject(player, top, { connected: data.connected, silent: data.silent })
            waitForRendering(c)
            verify(same(pixel(c, 35, 13), data.colour), String(pixel(c, 35, 13)))
            verify(same(pixel(c, 0, 80), "#141414"))
        }

        function test_firmware_flag_data() {
            return [
                { tag: "flagged", firmware: "3.20", flags: ["3.20"], shown: 1 },
                { tag: "missing digit", firmware: "3.2", flags: ["3.20"], shown: 0 },
                { tag: "trailing space", firmware: "3.20 ", flags: ["3.20"], shown: 0 },
                { tag: "prefix", firmware: "v3.20", flags: ["3.20"], shown: 0 },
                { tag: "empty row, empty firmware", firmware: "", flags: [""], shown: 0 },
                { tag: "empty list", firmware: "3.20", flags: [], shown: 0 },
                { tag: "two equal rows", firmware: "3.20", flags: ["3.20", "3.20"], shown: 2 },
                { tag: "missing list", firmware: "3.20", flags: undefined, shown: 0 },
            ]
        }
        function test_firmware_flag(data) {
            const c = createTemporaryObject(player, top, { firmware: data.firmware, flagged_firmware: data.flags })
            compare(visible_flags(c), data.shown)
        }

        function test_firmware_flag_follows_rows() {
            const m = createTemporaryObject(model_component, top)
            m.set_rows(["1.0.0"])
            const c = createTemporaryObject(player, top, { flagged_firmware: m, firmware: "1.0.0" })
            compare(visible_flags(c), 1)
            waitForRendering(c)
            const fw = findChild(c, "firmware_text")
            // Sample the middle of the first glyph's stroke band: any red pixel of the line.
            let red = false
            const img = grabImage(top)
            const p = fw.mapToItem(top, 0, 0)
            for (let x = 0; x < fw.width && !red; ++x)
                for (let y = 0; y < fw.height && !red; ++y) {
                    const px = img.pixel(p.x + x, p.y + y)
                    red = px.r > 0.9 && px.g < 0.3 && px.b < 0.3
                }
            verify(red, "the firmware line reads red")
            m.set_row(0, "2.0.0")
            compare(visible_flags(c), 0)
            m.set_rows([])
            compare(visible_flags(c), 0)
        }

        function test_player_number_and_long_texts() {
            const c = createTemporaryObject(player, top, { number: -1, model_name: "A model name far longer than the card itself" })
            const n = findChild(c, "number_text")
            compare(n.text, "-1")
            fuzzyCompare(n.x, (50 - n.width) / 2, 0.01)
            verify(findChild(c, "model_text").width > 300 - 80)
            c.number = 12
            compare(n.text, "12")
            compare(findChild(c, "beat_grid").width, 0.55 * 300)
        }

        function test_beat_boxes_data() {
            return [
                { tag: "beat 1", beat: 1, lit: [1, 0, 0, 0] },
                { tag: "beat 2", beat: 2, lit: [0, 1, 0, 0] },
                { tag: "beat 3", beat: 3, lit: [0, 0, 1, 0] },
                { tag: "beat 4", beat: 4, lit: [0, 0, 0, 1] },
                { tag: "beat 0", beat: 0, lit: [0, 0, 0, 0] },
                { tag: "beat 5", beat: 5, lit: [0, 0, 0, 0] },
                { tag: "beat -1", beat: -1, lit: [0, 0, 0, 0] },
            ]
        }
        function test_beat_boxes(data) {
            const c = createTemporaryObject(player, top, { beat: data.beat })
            waitForRendering(c)
            const g = findChild(c, "beat_grid")
            fuzzyCompare(g.box_width, (165 - 15) / 4, 0.01)
            for (let k = 0; k < 4; ++k) {
                const x = k * (g.box_width + 5) + g.box_width / 2
                verify(same(pixel(g, x, 5), data.lit[k] ? "#FF465D" : "#969696"), "box " + (k + 1))
            }
        }

        function test_beat_box_one_fades() {
            const g = createTemporaryObject(grid, top, { beat: 1 })
            const box1 = findChild(g, "box1")
            verify(same(box1.color, "#FF465D"))
            g.beat = 2
            verify(g.fading, "box 1 fades when the beat leaves 1")
            verify(!same(box1.color, "#969696"))
            tryVerify(() => same(box1.color, "#969696"), 2000)
            verify(same(findChild(g, "box2").color, "#FF465D"))
            g.beat = 1
            verify(!g.fading, "box 1 lights at once")
            verify(same(box1.color, "#FF465D"))
            g.beat = 0
            verify(g.fading)
            g.beat = 4
            verify(!g.fading)
            verify(same(box1.color, "#969696"))
            g.beat = 7
            verify(!g.fading)
        }

        function test_mixer_looks_data() {
            return [
                { tag: "not connected", connected: false, icon: "#008CFF", text: "#646464" },
                { tag: "connected", connected: true, icon: "#96FF00", text: "#96FF00" },
            ]
        }
        function test_mixer_looks(data) {
            const m = createTemporaryObject(mixer, top, { connected: data.connected })
            waitForRendering(m)
            compare(findChild(m, "model_text").text, "DJM900NXS2")
            compare(findChild(m, "ip_text").text, "")
            compare(findChild(m, "number_text").text, "1")
            verify(same(findChild(m, "model_text").color, data.text))
            verify(same(findChild(m, "ip_text").color, data.text))
            // The middle fader slot of the icon, away from its cap.
            const icon = findChild(m, "mixer_icon")
            verify(same(pixel(icon, 25, 40), data.icon), String(pixel(icon, 25, 40)))
            verify(same(pixel(m, 150, 70), "#1E1E1E"))
            verify(same(pixel(m, 150, 0), "#141414"))
        }

        function test_mixer_layout_follows_size() {
            const m = createTemporaryObject(mixer, top, { index: 10 })
            compare(findChild(m, "number_text").text, "10")
            compare(findChild(m, "number_badge").x, 240)
            compare(findChild(m, "mixer_icon").y, 15)
            m.width = 400
            m.height = 120
            compare(findChild(m, "number_badge").x, 340)
            compare(findChild(m, "mixer_icon").y, 35)
        }

        function test_mixer_clicks_data() {
            return [
                { tag: "left", button: Qt.LeftButton, away: false, left: 1, right: 0 },
                { tag: "left dragged off", button: Qt.LeftButton, away: true, left: 1, right: 0 },
                { tag: "right", button: Qt.RightButton, away: false, left: 0, right: 1 },
                { tag: "middle", button: Qt.MiddleButton, away: false, left: 0, right: 0 },
            ]
        }
        function test_mixer_clicks(data) {
            const m = createTemporaryObject(mixer, top)
            const left = createTemporaryObject(spy_component, top, { target: m, signalName: "clicked" })
            const right = createTemporaryObject(spy_component, top, { target: m, signalName: "right_clicked" })
            mousePress(m, 100, 40, data.button)
            compare(left.count + right.count, 0, "nothing on the press")
            if (data.away)
                mouseRelease(top, 650, 400, data.button)
            else
                mouseRelease(m, 100, 40, data.button)
            compare(left.count, data.left)
            compare(right.count, data.right)
        }
    }
}
