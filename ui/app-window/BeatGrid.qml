import QtQuick

// Four beat boxes in a row, 5 px apart and 10 px high; box k is lit while beat equals k. Box 1
// lights at once and fades to grey over 200 ms when the beat leaves 1.
Item {
    id: root
    property int beat: 4
    readonly property int lit: beat >= 1 && beat <= 4 ? beat : 0
    property int previous_lit: 0
    readonly property real box_width: Math.max(0, (width - 15) / 4)
    readonly property color lit_color: "#FF465D"
    readonly property color dim_color: "#969696"
    readonly property alias fading: fade.running

    implicitHeight: 10
    height: 10

    Component.onCompleted: {
        box1.color = lit === 1 ? lit_color : dim_color
        previous_lit = lit
    }
    onLitChanged: {
        fade.stop()
        if (previous_lit === 1 && lit !== 1)
            fade.start()
        else
            box1.color = lit === 1 ? lit_color : dim_color
        previous_lit = lit
    }

    ColorAnimation {
        id: fade
        target: box1
        property: "color"
        from: root.lit_color
        to: root.dim_color
        duration: 200
        easing.type: Easing.Linear
    }

    Rectangle {
        id: box1
        objectName: "box1"
        x: 0
        width: root.box_width
        height: 10
    }
    Repeater {
        model: 3
        Rectangle {
            required property int index
            objectName: "box" + (index + 2)
            x: (index + 1) * (root.box_width + 5)
            width: root.box_width
            height: 10
            color: root.lit === index + 2 ? root.lit_color : root.dim_color
        }
    }
}
