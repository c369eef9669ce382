import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One permission: symbol, title and description, a status dot, and a check mark when granted
// or a small button that asks for it.
Pane {
    id: row
    property string symbol: ""
    property string title: ""
    property string description: ""
    property bool isGranted: false
    property string actionTitle: ""
    signal request()

    leftPadding: 16; rightPadding: 16; topPadding: 8; bottomPadding: 8
    background: Rectangle { color: Qt.rgba(0.5, 0.5, 0.5, 0.08); radius: 8 }
    RowLayout {
        anchors.fill: parent
        spacing: 12
        SymbolIcon { symbol: row.symbol; color: palette.highlight; Layout.preferredWidth: 24; font.pixelSize: 18 }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label { text: row.title; font.weight: Font.Medium }
            Label { text: row.description; font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        }
        Rectangle { width: 8; height: 8; radius: 4; color: row.isGranted ? "green" : "orange" }
        SymbolIcon { visible: row.isGranted; symbol: "checkmark.circle.fill"; color: "green"; font.pixelSize: 16 }
        Button {
            objectName: "permissionAction_" + row.title
            visible: !row.isGranted
            text: row.actionTitle
            font.pixelSize: 11
            onClicked: row.request()
        }
    }
}
