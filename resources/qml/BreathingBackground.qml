import QtQuick

// The compact overlay's background, its opacity swinging between 0.6 and 0.8.
Rectangle {
    property real cornerRadius: 16
    radius: cornerRadius
    color: "#e6f2f2f7"
    opacity: 0.6
    SequentialAnimation on opacity {
        loops: Animation.Infinite
        NumberAnimation { from: 0.6; to: 0.8; duration: 1200; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.8; to: 0.6; duration: 1200; easing.type: Easing.InOutQuad }
    }
}
