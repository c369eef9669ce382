import QtQuick

// The glow around the streaming bar: soft coloured rings that drift with time and grow
// brighter with the input level. Redrawn 30 times a second; passes mouse events through.
Item {
    id: aurora
    property real audioLevel: 0
    property real cornerRadius: 16
    property real padding: 20
    // Seconds since 2001, wrapped every 1000 s to keep float precision.
    property real t: 0
    enabled: false

    Timer {
        interval: 33; repeat: true; running: aurora.visible; triggeredOnStart: true
        onTriggered: aurora.t = ((Date.now() / 1000 - 978307200) % 1000)
    }

    Repeater {
        model: 4
        Rectangle {
            readonly property real inset: aurora.padding * (1 - (index + 1) / 5)
            x: inset; y: inset
            width: aurora.width - 2 * inset; height: aurora.height - 2 * inset
            radius: aurora.cornerRadius + (aurora.padding - inset)
            color: "transparent"
            border.width: 2 + index
            border.color: Qt.hsla(((aurora.t * 0.08) + index * 0.18) % 1, 0.85, 0.6, 1)
            opacity: (0.15 + 0.85 * Math.min(1, Math.max(0, aurora.audioLevel))) * (1 - index * 0.2)
        }
    }
}
