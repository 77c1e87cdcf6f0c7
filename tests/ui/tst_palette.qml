import QtQuick
import QtTest
import Velmaridon

// The palette on a platform without an accent colour (offscreen): #0078D4, with the text colour
// of the scheme.
Item {
    Palette { id: palette }

    TestCase {
        name: "Palette"
        function test_offscreen_accent() {
            verify(Qt.colorEqual(palette.accent, "#0078D4"))
            verify(Qt.colorEqual(palette.accent_text, palette.dark_scheme ? "#000000" : "#FFFFFF"))
        }
    }
}
