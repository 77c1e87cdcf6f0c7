import QtQuick
import QtTest
import Velmaridon

// OutlineButton, ToggleButton and ToggleButton2: press and release rules, order of state and
// callback, host writes, looks.
Item {
    id: top
    width: 400
    height: 300

    Component { id: outline; OutlineButton { width: 120; height: 40 } }
    Component { id: toggle; ToggleButton { width: 60; height: 30 } }
    Component { id: toggle2; ToggleButton2 { width: 120; height: 40 } }

    TestCase {
        name: "Buttons"
        when: windowShown

        function color_at(item, x, y) {
            const img = grabImage(item)
            return img.pixel(x, y)
        }

        function test_outline_defaults() {
            const b = createTemporaryObject(outline, top)
            compare(b.text, "Deck")
            verify(Qt.colorEqual(b.background, "#1F1F1F"))
            waitForRendering(b)
            verify(Qt.colorEqual(color_at(b, 60, 5), "#1F1F1F"))
            verify(Qt.colorEqual(color_at(b, 0, 0), "#646464"))
        }

        function test_outline_clicks_data() {
            return [
                { tag: "left click", press: [60, 20], release: [60, 20], button: Qt.LeftButton, clicks: 1 },
                { tag: "drag off and release", press: [60, 20], release: [300, 200], button: Qt.LeftButton, clicks: 1 },
                { tag: "right click", press: [60, 20], release: [60, 20], button: Qt.RightButton, clicks: 0 },
                { tag: "middle click", press: [60, 20], release: [60, 20], button: Qt.MiddleButton, clicks: 0 },
            ]
        }
        function test_outline_clicks(data) {
            const b = createTemporaryObject(outline, top)
            const spy = createTemporaryObject(spy_component, top, { target: b, signalName: "clicked" })
            mousePress(b, data.press[0], data.press[1], data.button)
            compare(spy.count, 0, "a press raises nothing")
            mouseRelease(b, data.release[0], data.release[1], data.button)
            compare(spy.count, data.clicks)
        }

        function test_outline_release_without_press_on_it() {
            const b = createTemporaryObject(outline, top, { x: 200 })
            const spy = createTemporaryObject(spy_component, top, { target: b, signalName: "clicked" })
            mousePress(top, 10, 10)
            mouseRelease(top, 250, 20)
            compare(spy.count, 0)
        }

        function test_outline_pressed_darkens() {
            const b = createTemporaryObject(outline, top, { background: "#808080" })
            mousePress(b, 60, 20)
            verify(b.pressed)
            tryVerify(() => Qt.colorEqual(color_at(b, 60, 5), "#404040"))
            mouseRelease(b, 60, 20)
            tryVerify(() => Qt.colorEqual(color_at(b, 60, 5), "#808080"))
            const black = createTemporaryObject(outline, top, { background: "#000000", y: 100 })
            mousePress(black, 60, 20)
            wait(80)
            verify(Qt.colorEqual(color_at(black, 60, 5), "#000000"))
            mouseRelease(black, 60, 20)
        }

        function test_toggle_clicks_data() {
            return [
                { tag: "ToggleButton", component: toggle, on: "Enabled", off: "Disabled" },
                { tag: "ToggleButton2", component: toggle2, on: "Stop", off: "Start" },
            ]
        }
        function test_toggle_clicks(data) {
            const t = createTemporaryObject(data.component, top)
            const seen = []
            t.toggled.connect(v => seen.push([v, t.checked]))
            compare(t.text, data.off)
            mouseClick(t)
            compare(t.text, data.on)
            mouseClick(t)
            compare(t.text, data.off)
            // The new state is set before the callback runs, and the callback gets it.
            compare(seen, [[true, true], [false, false]])
            mouseClick(t, 5, 5, Qt.RightButton)
            mouseClick(t, 5, 5, Qt.MiddleButton)
            compare(seen.length, 2)
        }

        function test_toggle_released_outside_does_nothing() {
            const t = createTemporaryObject(toggle, top)
            const spy = createTemporaryObject(spy_component, top, { target: t, signalName: "toggled" })
            mousePress(t, 10, 10)
            mouseRelease(top, 300, 250)
            compare(spy.count, 0)
            verify(!t.checked)
        }

        function test_toggle_looks_and_host_write() {
            const t = createTemporaryObject(toggle, top)
            const spy = createTemporaryObject(spy_component, top, { target: t, signalName: "toggled" })
            waitForRendering(t)
            verify(Qt.colorEqual(color_at(t, 30, 4), "#320000"))
            verify(Qt.colorEqual(color_at(t, 0, 15), "#C80000"))
            t.checked = true
            compare(t.text, "Enabled")
            waitForRendering(t)
            verify(Qt.colorEqual(color_at(t, 30, 4), "#3D2F10"))
            verify(Qt.colorEqual(color_at(t, 0, 15), "#F5BE41"))
            compare(spy.count, 0, "a host write raises nothing")
        }

        function test_toggle_limits() {
            const t = createTemporaryObject(toggle, top)
            compare(t.maximum_width, 60)
            compare(t.minimum_height, 25)
            const t2 = createTemporaryObject(toggle2, top)
            compare(t2.maximum_width, Infinity)
        }

        function test_accessible_actions() {
            const t = createTemporaryObject(toggle, top)
            const area = findChild(t, "toggle_area")
            area.Accessible.toggleAction()
            verify(t.checked)
            const b = createTemporaryObject(outline, top)
            const spy = createTemporaryObject(spy_component, top, { target: b, signalName: "clicked" })
            findChild(b, "button_area").Accessible.pressAction()
            compare(spy.count, 1)
        }
    }

    Component { id: spy_component; SignalSpy {} }
}
