import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Every global hotkey with its key; "Change Key" opens the recorder in place of the row.
ScrollView {
    id: page
    property ShortcutsModel pageModel
    contentWidth: availableWidth
    clip: true

    component KeyRow: RowLayout {
        property var row
        spacing: 8
        Label { text: row.label; visible: !row.hasSwitch }
        Item { Layout.fillWidth: true }
        KeyBadge { objectName: "keyBadge_" + row.target; text: row.keyName }
        Button {
            objectName: "changeKey_" + row.target
            text: qsTr("Change Key")
            font.pixelSize: 11
            onClicked: page.pageModel.startHotkeyRecording(row.target)
        }
    }

    component PushToTalkBlock: ColumnLayout {
        required property var modelData
        Layout.fillWidth: true
        spacing: 6
        KeyRow { row: modelData; Layout.fillWidth: true; visible: page.pageModel.recordingTarget !== modelData.target }
        Label { text: modelData.label; opacity: 0.7; visible: page.pageModel.recordingTarget === modelData.target }
        HotkeyRecorderBlock { session: page.pageModel.recorder; Layout.fillWidth: true
                              visible: page.pageModel.recordingTarget === modelData.target }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 12
        GroupBox {
            title: qsTr("Push-to-Talk")
            Layout.fillWidth: true
            Layout.leftMargin: 16; Layout.rightMargin: 16
            ColumnLayout {
                anchors.fill: parent
                spacing: 10
                Repeater {
                    model: page.pageModel ? page.pageModel.rows.filter(r => r.target === 0) : []
                    delegate: PushToTalkBlock {}
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: qsTr("Hands-Free") }
                    Item { Layout.fillWidth: true }
                    ComboBox {
                        id: handsFree
                        objectName: "handsFreeMode"
                        readonly property var values: ["doubleTap", "separateKey", "disabled"]
                        Layout.preferredWidth: 260
                        model: [qsTr("Double-tap Push-to-Talk key"), qsTr("Separate key"), qsTr("Disabled")]
                        currentIndex: page.pageModel ? values.indexOf(page.pageModel.handsFreeMode) : 0
                        onActivated: index => page.pageModel.handsFreeMode = values[index]
                    }
                }
                Repeater {
                    model: page.pageModel ? page.pageModel.rows.filter(r => r.target === 1) : []
                    delegate: PushToTalkBlock {}
                }
            }
        }
        GroupBox {
            title: qsTr("Shortcuts")
            Layout.fillWidth: true
            Layout.leftMargin: 16; Layout.rightMargin: 16
            Layout.bottomMargin: 16
            ColumnLayout {
                anchors.fill: parent
                spacing: 10
                Repeater {
                    model: page.pageModel ? page.pageModel.rows.filter(r => r.target > 1) : []
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 6
                        Switch {
                            objectName: "switch_" + modelData.target
                            text: modelData.label
                            checked: modelData.enabled
                            onToggled: page.pageModel.setEnabled(modelData.target, checked)
                        }
                        KeyRow { row: modelData; Layout.fillWidth: true
                                 visible: modelData.enabled && page.pageModel.recordingTarget !== modelData.target }
                        HotkeyRecorderBlock { session: page.pageModel.recorder; Layout.fillWidth: true
                                              visible: page.pageModel.recordingTarget === modelData.target }
                    }
                }
            }
        }
    }
}
