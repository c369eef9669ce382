import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The replacement dictionary: switch, add row, the pairs with edit and remove, and a menu to
// sort, import, export and delete all.
Item {
    id: page
    property ReplacementEditorModel pageModel
    // Each row's edit and remove buttons; the headings leave the same room, so they stay over their columns.
    readonly property int actionWidth: 40

    component FieldRow: RowLayout {
        id: fields
        property string name: ""
        property string sourceText: ""
        property string targetText: ""
        readonly property string currentSource: sourceField.text
        readonly property string currentTarget: targetField.text
        signal sourceEdited(string text)
        signal targetEdited(string text)
        signal submitted()
        function focusSource() { sourceField.forceActiveFocus() }
        spacing: 8
        TextField { id: sourceField; objectName: fields.name + "Source"; placeholderText: qsTr("Before"); Layout.fillWidth: true
                    text: fields.sourceText; onTextEdited: fields.sourceEdited(text) }
        SymbolIcon { symbol: "arrow.right"; opacity: 0.6 }
        TextField { id: targetField; objectName: fields.name + "Target"; placeholderText: qsTr("After"); Layout.fillWidth: true
                    text: fields.targetText; onTextEdited: fields.targetEdited(text); onAccepted: fields.submitted() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16; Layout.rightMargin: 16; Layout.topMargin: 4
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                Switch {
                    objectName: "enableReplacement"
                    text: qsTr("Enable replacement")
                    checked: page.pageModel ? page.pageModel.enableReplacement : false
                    onToggled: page.pageModel.enableReplacement = checked
                }
                Label { text: qsTr("Register text replacements to correct speech recognition errors."); opacity: 0.7
                        wrapMode: Text.WordWrap; Layout.fillWidth: true }
                Label { objectName: "entryCount"; text: qsTr("%n entries", "", page.pageModel ? page.pageModel.count : 0).replace("%n", page.pageModel ? page.pageModel.count : 0)
                        font.pixelSize: 11; opacity: 0.5 }
                Label { visible: page.pageModel && page.pageModel.errorText !== ""; text: page.pageModel ? page.pageModel.errorText : ""
                        color: "#c0392b"; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            }
            ToolButton { objectName: "addEntry"; text: "+"; font.pixelSize: 18; ToolTip.text: qsTr("Add"); ToolTip.visible: hovered
                         onClicked: page.pageModel.startAdding() }
            ToolButton {
                id: menuButton
                objectName: "dictionaryMenu"
                text: "\u22EF"
                font.pixelSize: 18
                onClicked: menu.open()
                Menu {
                    id: menu
                    y: menuButton.height
                    MenuItem { objectName: "sortAscending"; text: "\u2191  " + qsTr("Sort A \u2192 Z"); enabled: page.pageModel && page.pageModel.count >= 2
                               onTriggered: page.pageModel.sortEntries(true) }
                    MenuItem { objectName: "sortDescending"; text: "\u2193  " + qsTr("Sort Z \u2192 A"); enabled: page.pageModel && page.pageModel.count >= 2
                               onTriggered: page.pageModel.sortEntries(false) }
                    MenuSeparator {}
                    MenuItem { objectName: "importMarkdown"; text: qsTr("Import"); onTriggered: page.pageModel.importMarkdown() }
                    MenuItem { objectName: "exportMarkdown"; text: qsTr("Export"); enabled: page.pageModel && page.pageModel.count > 0
                               onTriggered: page.pageModel.exportMarkdown() }
                    MenuSeparator {}
                    MenuItem { objectName: "deleteAll"; text: "\u2716  " + qsTr("Delete All"); enabled: page.pageModel && page.pageModel.count > 0
                               palette.windowText: "#c0392b"; onTriggered: deleteAllAlert.open() }
                }
            }
        }

        ColumnLayout {
            visible: page.pageModel && page.pageModel.isAddingEntry
            Layout.fillWidth: true
            Layout.leftMargin: 16; Layout.rightMargin: 16; Layout.topMargin: 8; Layout.bottomMargin: 12
            spacing: 8
            FieldRow {
                id: addRow
                objectName: "addRow"
                Layout.fillWidth: true
                name: "new"
                sourceText: page.pageModel ? page.pageModel.newSource : ""
                targetText: page.pageModel ? page.pageModel.newTarget : ""
                onSourceEdited: text => page.pageModel.newSource = text
                onTargetEdited: text => page.pageModel.newTarget = text
                onSubmitted: page.pageModel.addEntry()
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button { objectName: "cancelAdd"; text: qsTr("Cancel"); onClicked: page.pageModel.cancelAdding() }
                Button { objectName: "saveAdd"; text: qsTr("Save"); highlighted: true
                         enabled: page.pageModel && page.pageModel.canSave(addRow.currentSource, addRow.currentTarget)
                         onClicked: page.pageModel.addEntry() }
            }
            Connections {
                target: page.pageModel
                function onFocusNewSource() { addRow.focusSource() }
            }
        }

        ColumnLayout {
            visible: page.pageModel && page.pageModel.count === 0 && !page.pageModel.isAddingEntry
            Layout.fillWidth: true
            Layout.fillHeight: true
            Item { Layout.fillHeight: true; Layout.fillWidth: true }
            SymbolIcon { symbol: "text.book.closed"; font.pixelSize: 32; opacity: 0.6; Layout.alignment: Qt.AlignHCenter }
            Label { text: qsTr("No dictionary entries"); opacity: 0.6; Layout.alignment: Qt.AlignHCenter }
            Item { Layout.fillHeight: true }
        }

        ColumnLayout {
            visible: page.pageModel && (page.pageModel.count > 0 || page.pageModel.isAddingEntry)
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16; Layout.rightMargin: 16; Layout.bottomMargin: 4
                spacing: 0
                Label { text: qsTr("Before"); font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true; Layout.preferredWidth: 1 }
                Label { text: qsTr("After"); font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true; Layout.preferredWidth: 1 }
                Item { Layout.preferredWidth: 2 * page.actionWidth }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            ListView {
                id: entries
                objectName: "entries"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: page.pageModel ? page.pageModel.entries : []
                delegate: Item {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool editing: page.pageModel.editingID === modelData.id
                    width: entries.width
                    height: editing ? editColumn.implicitHeight + 8 : 34
                    RowLayout {
                        visible: !entry.editing
                        anchors.fill: parent
                        anchors.leftMargin: 16; anchors.rightMargin: 16
                        spacing: 0
                        Label { text: entry.modelData.source; elide: Text.ElideRight; Layout.fillWidth: true; Layout.preferredWidth: 1 }
                        Label { text: entry.modelData.target; font.weight: Font.Medium; elide: Text.ElideRight
                                Layout.fillWidth: true; Layout.preferredWidth: 1 }
                        ToolButton { objectName: "edit_" + entry.index; text: "\u270E"; opacity: 0.7; ToolTip.text: qsTr("Edit")
                                     Layout.preferredWidth: page.actionWidth
                                     ToolTip.visible: hovered; onClicked: page.pageModel.startEditing(entry.index) }
                        ToolButton { objectName: "remove_" + entry.index; text: "\u2716"; opacity: 0.7; ToolTip.text: qsTr("Remove")
                                     Layout.preferredWidth: page.actionWidth
                                     ToolTip.visible: hovered; onClicked: page.pageModel.removeEntry(entry.index) }
                    }
                    ColumnLayout {
                        id: editColumn
                        visible: entry.editing
                        anchors.left: parent.left; anchors.right: parent.right
                        anchors.leftMargin: 16; anchors.rightMargin: 16; anchors.top: parent.top; anchors.topMargin: 4
                        spacing: 8
                        FieldRow {
                            id: editRow
                            Layout.fillWidth: true
                            name: "edit"
                            sourceText: page.pageModel.editSource
                            targetText: page.pageModel.editTarget
                            onSourceEdited: text => page.pageModel.editSource = text
                            onTargetEdited: text => page.pageModel.editTarget = text
                            onSubmitted: page.pageModel.saveEdit()
                        }
                        RowLayout {
                            Item { Layout.fillWidth: true }
                            Button { text: qsTr("Cancel"); onClicked: page.pageModel.cancelEditing() }
                            Button { objectName: "saveEdit"; text: qsTr("Save"); highlighted: true
                                     enabled: page.pageModel.canSave(editRow.currentSource, editRow.currentTarget)
                                     onClicked: page.pageModel.saveEdit() }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteAllAlert
        objectName: "deleteAllAlert"
        title: qsTr("Delete All Entries")
        anchors.centerIn: parent
        width: 400
        modal: true
        Label {
            width: parent.width
            wrapMode: Text.WordWrap
            text: qsTr("Are you sure you want to delete all %1 entries? This action cannot be undone.").arg(page.pageModel ? page.pageModel.count : 0)
        }
        footer: DialogButtonBox {
            Button { text: qsTr("Cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "confirmDeleteAll"; text: qsTr("Delete All"); DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                     onClicked: { page.pageModel.deleteAllEntries(); deleteAllAlert.close() } }
        }
    }
}
