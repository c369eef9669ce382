import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// Registers one replacement pair: the text as recognised and the text it should become.
Window {
    id: win
    title: qsTr("Quick Replacement Registration")
    width: 360; height: 170
    flags: Qt.Dialog | Qt.WindowStaysOnTopHint
    property alias source: sourceField.text
    property alias target: targetField.text
    readonly property bool canSave: source.trim().length > 0 && target.trim().length > 0
    signal saveRequested(string source, string target)
    signal cancelRequested()

    function save() { if (canSave) saveRequested(source, target) }
    function focusFirstField() {
        if (source.length > 0) targetField.forceActiveFocus(); else sourceField.forceActiveFocus()
    }

    Shortcut { sequence: "Escape"; onActivated: win.cancelRequested() }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignVCenter
            ColumnLayout {
                spacing: 4
                Label { text: qsTr("Before"); font.pointSize: 9; opacity: 0.6 }
                TextField { id: sourceField; objectName: "sourceField"; placeholderText: qsTr("Recognized text"); Layout.fillWidth: true }
            }
            Label { text: "\u2192"; opacity: 0.6; Layout.topMargin: 16 }
            ColumnLayout {
                spacing: 4
                Label { text: qsTr("After"); font.pointSize: 9; opacity: 0.6 }
                TextField {
                    id: targetField; objectName: "targetField"
                    placeholderText: qsTr("Correct text"); Layout.fillWidth: true
                    onAccepted: win.save()
                }
            }
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button { objectName: "cancelButton"; text: qsTr("Cancel"); onClicked: win.cancelRequested() }
            Button {
                objectName: "saveButton"; text: qsTr("Save"); highlighted: true
                enabled: win.canSave; onClicked: win.save()
            }
        }
    }
}
