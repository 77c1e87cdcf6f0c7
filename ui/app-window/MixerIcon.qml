import QtQuick
import QtQuick.Shapes

// Our mixer glyph: three fader slots with their caps at different heights, in one bound colour
// on a 50 x 50 box.
Shape {
    id: root
    property color color: "#008CFF"
    width: 50
    height: 50

    component Slot: ShapePath {
        property real cx: 10
        strokeColor: root.color
        strokeWidth: 2
        fillColor: "transparent"
        startX: cx; startY: 4
        PathLine { x: cx; y: 46 }
    }
    component Cap: ShapePath {
        property real cx: 10
        property real cy: 25
        strokeColor: root.color
        strokeWidth: 2
        fillColor: root.color
        startX: cx - 6; startY: cy - 4
        PathLine { x: cx + 6; y: cy - 4 }
        PathLine { x: cx + 6; y: cy + 4 }
        PathLine { x: cx - 6; y: cy + 4 }
        PathLine { x: cx - 6; y: cy - 4 }
    }
    Slot { cx: 10 }
    Slot { cx: 25 }
    Slot { cx: 40 }
    Cap { cx: 10; cy: 32 }
    Cap { cx: 25; cy: 14 }
    Cap { cx: 40; cy: 26 }
}
