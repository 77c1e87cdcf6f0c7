import QtQuick
import QtQuick.Shapes

// Our own picture for the hidden flight: a small rocket pointing right, on a transparent ground.
Item {
    Accessible.role: Accessible.Graphic
    Shape {
        anchors.fill: parent
        // Flame
        ShapePath {
            strokeColor: "transparent"
            fillColor: "#F5BE41"
            startX: 4; startY: 35
            PathLine { x: 18; y: 28 }
            PathLine { x: 18; y: 42 }
            PathLine { x: 4; y: 35 }
        }
        // Body
        ShapePath {
            strokeColor: "#C8C8C8"
            strokeWidth: 2
            fillColor: "#E0E0E0"
            startX: 18; startY: 27
            PathLine { x: 50; y: 27 }
            PathQuad { x: 66; y: 35; controlX: 62; controlY: 27 }
            PathQuad { x: 50; y: 43; controlX: 62; controlY: 43 }
            PathLine { x: 18; y: 43 }
            PathLine { x: 18; y: 27 }
        }
        // Fins
        ShapePath {
            strokeColor: "transparent"
            fillColor: "#C0392B"
            startX: 20; startY: 27
            PathLine { x: 14; y: 16 }
            PathLine { x: 30; y: 27 }
            PathMove { x: 20; y: 43 }
            PathLine { x: 14; y: 54 }
            PathLine { x: 30; y: 43 }
        }
        // Window
        ShapePath {
            strokeColor: "#0078D4"
            strokeWidth: 2
            fillColor: "#96C8FF"
            startX: 48; startY: 35
            PathAngleArc { centerX: 44; centerY: 35; radiusX: 4; radiusY: 4; startAngle: 0; sweepAngle: 360 }
        }
    }
}
