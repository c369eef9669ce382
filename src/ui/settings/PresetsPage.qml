import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The presets in cycling order: tap the circle to apply, pencil to rename, drag the handle to
// move, trash to delete after a confirmation.
Item {
    id: page
    property PresetsModel pageModel
    readonly property int rowHeight: 76

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        visible: page.pageModel && page.pageModel.count === 0
        Item { Layout.fillHeight: true }
        SymbolIcon { symbol: "star"; font.pixelSize: 34; opacity: 0.4; Layout.alignment: Qt.AlignHCenter }
        Label { text: qsTr("No presets registered."); opacity: 0.7; Layout.alignment: Qt.AlignHCenter }
        Label { text: qsTr("Add presets from the Models tab."); font.pixelSize: 11; opacity: 0.5; Layout.alignment: Qt.AlignHCenter }
        Item { Layout.fillHeight: true }
    }

    ListView {
        id: list
        objectName: "presetList"
        anchors.fill: parent
        anchors.margins: 16
        clip: true
        spacing: 4
        visible: page.pageModel && page.pageModel.count > 0
        model: page.pageModel ? page.pageModel.rows : null
        footer: Label {
            width: list.width
            topPadding: 8
            text: qsTr("Drag to reorder. Tap to apply. Set a shortcut in the Shortcuts tab to cycle through presets.")
            font.pixelSize: 11
            opacity: 0.5
            wrapMode: Text.WordWrap
        }
        delegate: Rectangle {
            id: rowItem
            required property int index
            required property string name
            required property bool active
            required property bool editing
            required property string asr
            required property string llm
            required property string options
            width: list.width
            height: page.rowHeight
            radius: 8
            color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10; anchors.rightMargin: 10
                spacing: 12
                Label {
                    objectName: "presetStatus_" + rowItem.index
                    text: rowItem.active ? "\u2714" : "\u25CB"
                    color: rowItem.active ? "#1e6fd9" : palette.text
                    opacity: rowItem.active ? 1 : 0.6
                    font.pixelSize: 20
                    Layout.preferredWidth: 28
                    horizontalAlignment: Text.AlignHCenter
                    MouseArea { anchors.fill: parent; onClicked: page.pageModel.apply(rowItem.index) }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    TextField {
                        objectName: "presetName_" + rowItem.index
                        visible: rowItem.editing
                        text: rowItem.name
                        font.weight: Font.Medium
                        Layout.fillWidth: true
                        onTextEdited: page.pageModel.rename(rowItem.index, text)
                        onAccepted: page.pageModel.endEditing()
                        onVisibleChanged: if (visible) { forceActiveFocus(); cursorPosition = text.length }
                    }
                    Label { visible: !rowItem.editing; text: rowItem.name; font.weight: Font.Medium
                            leftPadding: 4 }
                    Repeater {
                        model: [[qsTr("ASR"), rowItem.asr], [qsTr("LLM"), rowItem.llm],
                                [qsTr("Options"), rowItem.options]].filter(l => l[1] !== "")
                        delegate: RowLayout {
                            required property var modelData
                            spacing: 4
                            Layout.leftMargin: 4
                            Label { text: modelData[0]; font.pixelSize: 11; opacity: 0.5 }
                            Label { text: modelData[1]; font.pixelSize: 11; opacity: 0.75; elide: Text.ElideRight
                                    Layout.fillWidth: true }
                        }
                    }
                }
                BusyIndicator { visible: page.pageModel.isPresetSwitching && rowItem.active; running: visible
                                Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                ToolButton { objectName: "presetEdit_" + rowItem.index; text: rowItem.editing ? "\u2713" : "\u270E"
                             onClicked: page.pageModel.toggleEditing(rowItem.index) }
                ToolButton { objectName: "presetDelete_" + rowItem.index; text: "\u2716"; palette.buttonText: "#c0392b"
                             onClicked: page.pageModel.requestDelete(rowItem.index) }
                Label {
                    objectName: "presetHandle_" + rowItem.index
                    text: "\u2261"
                    font.pixelSize: 18
                    opacity: 0.5
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        preventStealing: true
                        cursorShape: Qt.SizeVerCursor
                        property real startY: 0
                        onPressed: mouse => startY = mapToItem(list.contentItem, mouse.x, mouse.y).y
                        onReleased: mouse => {
                            const y = mapToItem(list.contentItem, mouse.x, mouse.y).y
                            const step = page.rowHeight + list.spacing
                            // The gap nearest the drop point, counted in positions before the move.
                            const destination = Math.max(0, Math.min(list.count, Math.floor((y + step / 2) / step)))
                            if (Math.abs(y - startY) > 4) page.pageModel.move(rowItem.index, destination)
                        }
                    }
                }
            }
        }
    }

    Dialog {
        objectName: "deletePresetAlert"
        title: qsTr("Delete Preset")
        anchors.centerIn: parent
        width: 360
        modal: true
        visible: page.pageModel && page.pageModel.showDeleteAlert
        closePolicy: Popup.NoAutoClose
        Label { text: page.pageModel ? page.pageModel.deleteMessage : ""; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { objectName: "deletePresetConfirm"; text: qsTr("Delete"); DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                     onClicked: page.pageModel.confirmDelete() }
            Button { objectName: "deletePresetCancel"; text: qsTr("Cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            onRejected: page.pageModel.cancelDelete()
        }
    }
}
