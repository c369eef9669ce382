import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The open key recorder: what it has heard so far, and how to finish or cancel.
ColumnLayout {
    property RecorderSession session
    spacing: 6
    Rectangle {
        objectName: "hotkeyRecorder"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        radius: 6
        border.color: palette.highlight
        border.width: 2
        color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
        Label { anchors.centerIn: parent; text: session ? session.label : ""; font.weight: Font.Medium }
    }
    Label {
        text: qsTr("Press any key or key combination (max 2 keys). Press Escape to cancel.")
        font.pixelSize: 11
        opacity: 0.7
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
