import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// A real dictation with the chosen key, scored against a sample script.
ScrollView {
    id: step
    property TestRecordingModel stepModel
    property OnboardingWizardModel wizard
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: step.availableWidth
        spacing: 12
        Item { height: 4 }
        SymbolIcon { symbol: "waveform.circle"; font.pixelSize: 36; color: palette.highlight; Layout.alignment: Qt.AlignHCenter }
        Label { text: qsTr("Test Recording"); font.pixelSize: 18; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
        InlineMarkdownLabel { markdown: step.stepModel.instruction; horizontalAlignment: Text.AlignHCenter
                              Layout.maximumWidth: 360; Layout.alignment: Qt.AlignHCenter }
        GroupBox {
            title: "\u2630  " + qsTr("Sample Script")
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 400
            Label { objectName: "script"; text: step.stepModel.script; wrapMode: Text.WordWrap
                    anchors.left: parent.left; anchors.right: parent.right }
        }
        // The dictation still works without its formatting model; the user learns why it is plain.
        ColumnLayout {
            objectName: "formattingFailed"
            visible: step.wizard && step.wizard.formattingError !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            spacing: 4
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                SymbolIcon { symbol: "exclamationmark.triangle.fill"; color: "orange" }
                Label { text: qsTr("Failed to prepare the text formatting model."); font.pixelSize: 11 }
            }
            Label { objectName: "formattingError"; text: step.wizard ? step.wizard.formattingError : ""; color: "red"
                    font.pixelSize: 10; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
                    Layout.maximumWidth: 400 }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Rectangle { width: 10; height: 10; radius: 5; color: step.stepModel.statusColor }
            Label { objectName: "status"; text: step.stepModel.statusText }
        }
        GroupBox {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 400
            Layout.preferredHeight: 60 + topPadding + bottomPadding
            ScrollView {
                anchors.fill: parent
                Label {
                    objectName: "finalText"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: step.stepModel.finalText !== "" ? step.stepModel.finalText : qsTr("Transcription will appear here...")
                    opacity: step.stepModel.finalText !== "" ? 1.0 : 0.6
                }
            }
        }
        RowLayout {
            visible: step.stepModel.finalText !== ""
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            SymbolIcon { symbol: step.stepModel.score >= 80 ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                         color: step.stepModel.score >= 80 ? "green" : "orange" }
            Label { objectName: "accuracy"; text: step.stepModel.accuracyText; font.weight: Font.Medium }
        }
        GroupBox {
            visible: step.stepModel.finalText !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 400
            ColumnLayout {
                anchors.left: parent.left; anchors.right: parent.right
                spacing: 4
                Repeater {
                    model: step.stepModel.tips
                    delegate: Label { required property string modelData; text: "\u2600  " + modelData; font.pixelSize: 11
                                      wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
            }
        }
        Item { height: 4 }
    }
}
