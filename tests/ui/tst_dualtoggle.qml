import QtQuick
import QtTest
import Velmaridon

// DualToggle: halves sized by their labels, click rules, colours, host writes.
Item {
    id: top
    width: 400
    height: 200

    Component { id: dual; DualToggle { width: 200; height: 30 } }
    Component { id: spy_component; SignalSpy {} }

    TestCase {
        name: "DualToggle"
        when: windowShown

        function pixel(item, x, y) {
            const p = item.mapToItem(top, x, y)
            return grabImage(top).pixel(p.x, p.y)
        }

        function test_halves_follow_their_labels() {
            const d = createTemporaryObject(dual, top)
            const l = findChild(d, "left_half"), r = findChild(d, "right_half")
            const lw = findChild(d, "left_label").implicitWidth, rw = findChild(d, "right_label").implicitWidth
            // Equal shares of the width beyond the labels: the difference of the halves is that
            // of the labels.
            fuzzyCompare(r.width - l.width, rw - lw, 0.01)
            fuzzyCompare(l.width + 2 + r.width, 200, 0.01)
            compare(findChild(d, "divider").x, l.width)
            compare(r.x, l.width + 2)
            const same = createTemporaryObject(dual, top, { left_text: "On", right_text: "On", y: 40 })
            fuzzyCompare(findChild(same, "left_half").width, findChild(same, "right_half").width, 0.01)
            // Narrower than the labels: still laid out, labels centred and allowed to overflow.
            const narrow = createTemporaryObject(dual, top, { width: 20, y: 80 })
            verify(findChild(narrow, "left_half").width >= 0)
            const ll = findChild(narrow, "left_label")
            fuzzyCompare(ll.x, (findChild(narrow, "left_half").width - ll.width) / 2, 0.01)
        }

        function test_clicks_data() {
            return [
                { tag: "right from left", start: false, click: "right_half", now: true, calls: [true] },
                { tag: "left from right", start: true, click: "left_half", now: false, calls: [false] },
                { tag: "selected left half", start: false, click: "left_half", now: false, calls: [] },
                { tag: "selected right half", start: true, click: "right_half", now: true, calls: [] },
            ]
        }
        function test_clicks(data) {
            const d = createTemporaryObject(dual, top, { right_selected: data.start })
            const calls = []
            d.changed.connect(v => calls.push([v, d.right_selected]))
            mouseClick(findChild(d, data.click))
            mouseClick(findChild(d, data.click))
            compare(d.right_selected, data.now)
            compare(calls.map(c => c[0]), data.calls)
            // The state is set before the callback runs.
            calls.forEach(c => compare(c[1], c[0]))
        }

        function test_release_outside_and_other_buttons() {
            const d = createTemporaryObject(dual, top)
            const spy = createTemporaryObject(spy_component, top, { target: d, signalName: "changed" })
            mousePress(findChild(d, "right_half"), 5, 5)
            mouseRelease(top, 350, 150)
            mouseClick(findChild(d, "right_half"), 5, 5, Qt.RightButton)
            compare(spy.count, 0)
            verify(!d.right_selected)
        }

        function test_colours_and_host_write() {
            const d = createTemporaryObject(dual, top)
            const spy = createTemporaryObject(spy_component, top, { target: d, signalName: "changed" })
            waitForRendering(d)
            const l = findChild(d, "left_half"), r = findChild(d, "right_half")
            verify(Qt.colorEqual(pixel(l, 4, 15), "#3D2F10"))
            verify(Qt.colorEqual(pixel(r, r.width - 4, 15), "#1E1E1E"))
            verify(Qt.colorEqual(findChild(d, "left_label").color, "#F5BE41"))
            verify(Qt.colorEqual(findChild(d, "right_label").color, "#A0A0A0"))
            d.right_selected = true
            waitForRendering(d)
            verify(Qt.colorEqual(pixel(l, 4, 15), "#1E1E1E"))
            verify(Qt.colorEqual(pixel(r, r.width - 4, 15), "#3D2F10"))
            verify(Qt.colorEqual(findChild(d, "right_label").color, "#F5BE41"))
            // The frame is drawn over the highlight.
            verify(Qt.colorEqual(pixel(r, r.width - 1, 15), "#646464"))
            compare(spy.count, 0)
        }
    }
}
