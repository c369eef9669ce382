import QtQuick
import QtQuick.Controls

// A key's display name on a rounded, lightly filled background.
Rectangle {
    property alias text: label.text
    property int hInset: 10
    property int vInset: 4
    implicitWidth: label.implicitWidth + 2 * hInset
    implicitHeight: label.implicitHeight + 2 * vInset
    radius: 6
    color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
    Label {
        id: label
        anchors.centerIn: parent
        font.weight: Font.Medium
    }
}
