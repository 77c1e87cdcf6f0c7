import QtQuick
import QtQuick.Shapes

// Our jog-wheel glyph: a platter outline with two inner rings and a centre spindle, drawn in one
// bound colour on a 50 x 50 box.
Shape {
    id: root
    property color color: "#008CFF"
    width: 50
    height: 50

    component Ring: ShapePath {
        property real r: 10
        property real w: 3
        strokeColor: root.color
        strokeWidth: w
        fillColor: "transparent"
        startX: 25 + r; startY: 25
        PathAngleArc { centerX: 25; centerY: 25; radiusX: r; radiusY: r; startAngle: 0; sweepAngle: 360 }
    }
    Ring { r: 23; w: 4 }
    Ring { r: 16; w: 3 }
    Ring { r: 9; w: 2 }
    ShapePath {
        strokeColor: "transparent"
        fillColor: root.color
        startX: 29; startY: 25
        PathAngleArc { centerX: 25; centerY: 25; radiusX: 4; radiusY: 4; startAngle: 0; sweepAngle: 360 }
    }
}
