import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// How to remove the application completely, with the folders where it keeps its data.
Popup {
    id: guide
    objectName: "uninstallGuide"
    property var rows: []
    signal reveal(int row)
    width: 560
    // As tall as the window allows: the folder list scrolls when it needs more.
    height: Math.min(600, parent ? parent.height - 24 : 600)
    anchors.centerIn: parent
    modal: true
    padding: 24
    closePolicy: Popup.CloseOnEscape
    // Escape reaches only a popup that holds the focus.
    focus: true

    component Step: RowLayout {
        id: step
        property int number
        property string text
        spacing: 8
        Label { text: qsTr("%1.").arg(step.number); font.weight: Font.DemiBold; Layout.preferredWidth: 20
                horizontalAlignment: Text.AlignRight }
        Label { text: step.text; font.weight: Font.Medium }
    }

    ColumnLayout {
        objectName: "uninstallGuideContent"
        anchors.fill: parent
        spacing: 16
        Label { text: qsTr("Complete Uninstall Guide"); font.pixelSize: 16; font.weight: Font.DemiBold }
        Label { text: qsTr("Parlwise stores AI models that can use several GB of disk space. Follow these steps to completely remove all data.")
                opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        Step { number: 1; text: qsTr("Quit Parlwise") }
        Step { number: 2; text: qsTr("Uninstall the Parlwise package") }
        Step { number: 3; text: qsTr("Delete the following folders") }
        ScrollView {
            id: folders
            Layout.leftMargin: 28
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                width: folders.availableWidth
                spacing: 8
                Repeater {
                    model: guide.rows
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            TextEdit { text: modelData.path; readOnly: true; selectByMouse: true; font.family: "monospace"
                                       font.pixelSize: 11; color: palette.text
                                       Layout.fillWidth: true; wrapMode: TextEdit.WrapAnywhere }
                            Label { text: modelData.label; font.pixelSize: 10; opacity: 0.7 }
                        }
                        Button { objectName: "reveal_" + index; visible: modelData.exists; text: qsTr("Show Folder"); font.pixelSize: 11
                                 Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; onClicked: guide.reveal(index) }
                        Label { objectName: "notFound_" + index; visible: !modelData.exists; text: qsTr("Not found"); font.pixelSize: 10; opacity: 0.5
                                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
                    }
                }
            }
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button { objectName: "closeGuide"; text: qsTr("Close"); onClicked: guide.close() }
        }
    }
}
