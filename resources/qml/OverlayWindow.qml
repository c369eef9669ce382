import QtQuick
import QtQuick.Window

// The overlay's window: frameless, on top, never takes the keyboard focus.
Window {
    id: win
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    property alias view: view
    FloatingPanelView { id: view; anchors.fill: parent }
}
