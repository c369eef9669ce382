import QtQuick
import QtQuick.Window

// The overlay's window: frameless, on top, never takes the keyboard focus.
Window {
    id: win
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    // The controller's view-model: mode, phase, streamingText, audioLevel.
    required property QtObject model
    FloatingPanelView {
        anchors.fill: parent
        mode: win.model.mode
        phase: win.model.phase
        streamingText: win.model.streamingText
        audioLevel: win.model.audioLevel
    }
}
