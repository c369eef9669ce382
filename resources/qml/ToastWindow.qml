import QtQuick
import QtQuick.Window

// A one-line message at the bottom of the screen, optionally with a spinner.
Window {
    id: win
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    // The controller's view-model: text, showSpinner, labelWidth.
    required property QtObject model
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: "#e61c1c1e"
        Row {
            anchors.centerIn: parent
            spacing: 8
            SpinningRing { width: 16; height: 16; visible: win.model.showSpinner; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "toastText"
                width: win.model.labelWidth
                text: win.model.text
                font.pointSize: 13
                font.weight: Font.Medium
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
