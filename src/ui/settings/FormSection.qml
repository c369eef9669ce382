import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One section of a grouped settings form: an optional header over a framed column of rows.
ColumnLayout {
    id: section
    property string title: ""
    default property alias rows: body.data
    Layout.fillWidth: true
    Layout.leftMargin: 20; Layout.rightMargin: 20
    spacing: 4
    Label { visible: section.title !== ""; text: section.title; font.weight: Font.DemiBold; opacity: 0.8 }
    Frame {
        Layout.fillWidth: true
        padding: 10
        background: Rectangle { radius: 6; color: Qt.lighter(palette.window, 1.06); border.color: Qt.rgba(0.5, 0.5, 0.5, 0.25) }
        ColumnLayout { id: body; anchors.left: parent.left; anchors.right: parent.right; spacing: 8 }
    }
}
