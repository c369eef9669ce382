import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One downloadable model: status symbol, name with badges, then the download block, the load
// block or the size line with its action, and the download's error line.
Item {
    id: row
    property var entry: ({})
    property bool showTooltip: false
    signal statusTapped()
    signal downloadRequested()
    signal loadRequested()
    signal cancelRequested()
    signal deleteRequested()
    signal retryRequested()
    implicitHeight: body.implicitHeight + 8
    enabled: entry.enabled !== false
    opacity: enabled ? 1 : 0.5

    readonly property var glyphs: ({ "checkmark.circle.fill": "\u2714", "circle": "\u25CB", "circle.dashed": "\u25CC" })

    component Badge: Label {
        property color tint: "green"
        font.pixelSize: 10
        leftPadding: 5; rightPadding: 5; topPadding: 1; bottomPadding: 1
        color: tint
        background: Rectangle { radius: height / 2; color: Qt.rgba(parent.tint.r, parent.tint.g, parent.tint.b, 0.15) }
    }

    RowLayout {
        id: body
        anchors.left: parent.left; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
        spacing: 0
        Label {
            id: status
            objectName: "status_" + row.entry.id
            text: row.glyphs[row.entry.statusSymbol] || ""
            font.pixelSize: 18
            color: row.entry.statusSymbol === "checkmark.circle.fill" ? "#1e6fd9" : palette.text
            opacity: row.entry.statusOpacity
            Layout.rightMargin: 8
            Layout.preferredWidth: 24
            MouseArea { anchors.fill: parent; onClicked: row.statusTapped() }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            RowLayout {
                opacity: row.entry.headerOpacity
                spacing: 4
                Label { text: row.entry.label; font.weight: Font.Medium }
                Rectangle {
                    objectName: "info_" + row.entry.id
                    visible: row.entry.tooltip !== undefined && row.entry.tooltip !== ""
                    width: 13; height: 13; radius: 6.5
                    color: "transparent"
                    border.color: palette.text
                    opacity: 0.6
                    Label { anchors.centerIn: parent; text: "i"; font.pixelSize: 9; font.bold: true }
                    MouseArea { anchors.fill: parent; onClicked: row.showTooltip = !row.showTooltip }
                    ToolTip.visible: row.showTooltip
                    ToolTip.text: row.entry.tooltip || ""
                }
                Badge { visible: !!row.entry.backend; text: row.entry.backend || ""; tint: row.entry.backendColor || "blue" }
                Badge { visible: !!row.entry.isNew; text: qsTr("New"); tint: "green" }
                Badge { visible: !!row.entry.isEnergyEfficient; text: qsTr("Energy Efficient"); tint: "teal" }
                Badge { visible: !!row.entry.isArchived; text: qsTr("Archived"); tint: "gray" }
                Item { Layout.fillWidth: true }
            }
            ColumnLayout {
                visible: row.entry.block === "download"
                spacing: 3
                Layout.fillWidth: true
                ProgressBar { objectName: "downloadProgress_" + row.entry.id; from: 0; to: 1; value: row.entry.progress || 0; Layout.fillWidth: true }
                RowLayout {
                    Label { objectName: "downloadSpeed_" + row.entry.id; text: row.entry.speedText || ""; font.pixelSize: 11; opacity: 0.7 }
                    Item { Layout.fillWidth: true }
                    Label { objectName: "downloadBytes_" + row.entry.id; text: row.entry.bytesText || ""; font.pixelSize: 11
                            opacity: 0.7; font.family: "monospace" }
                    Button { objectName: "cancelDownload_" + row.entry.id; text: qsTr("Cancel"); onClicked: row.cancelRequested() }
                }
            }
            ColumnLayout {
                visible: row.entry.block === "load"
                spacing: 3
                Layout.fillWidth: true
                ProgressBar { from: 0; to: 1; value: row.entry.loadingProgress; Layout.fillWidth: true }
                Label { text: qsTr("Loading..."); font.pixelSize: 11; opacity: 0.7 }
            }
            RowLayout {
                visible: row.entry.block === "size"
                Layout.fillWidth: true
                Label {
                    objectName: "size_" + row.entry.id
                    text: qsTr("DL: %1  RAM: %2").arg(row.entry.diskSize).arg(row.entry.activeMemory)
                    font.pixelSize: 11
                    opacity: (row.entry.isCached || row.entry.isLoaded) ? 0.7 : 0.42
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "download_" + row.entry.id
                    visible: row.entry.action === "download"
                    text: "\u2B07"
                    palette.buttonText: "#1e6fd9"
                    onClicked: row.downloadRequested()
                }
                Button {
                    objectName: "load_" + row.entry.id
                    visible: row.entry.action === "load"
                    text: qsTr("Load model")
                    onClicked: row.loadRequested()
                }
                Button {
                    objectName: "delete_" + row.entry.id
                    visible: row.entry.action === "delete"
                    text: "\u2716"
                    palette.buttonText: "#d12f2f"
                    onClicked: row.deleteRequested()
                }
            }
            RowLayout {
                visible: !!row.entry.error
                spacing: 6
                Label { text: "\u26A0"; color: "#d12f2f"; font.pixelSize: 11 }
                Label { objectName: "error_" + row.entry.id; text: row.entry.error || ""; color: "#d12f2f"; font.pixelSize: 11
                        maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                Button {
                    objectName: "retryDownload_" + row.entry.id
                    visible: !!row.entry.retry
                    text: row.entry.retryText || qsTr("Retry")
                    onClicked: row.retryRequested()
                }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: if (row.entry.contextDelete) contextMenu.popup()
    }
    Menu {
        id: contextMenu
        MenuItem { text: qsTr("Delete Model"); onTriggered: row.deleteRequested() }
    }
}
