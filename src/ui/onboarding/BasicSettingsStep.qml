import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Language, the push-to-talk key, how the keys are used, and text formatting.
ScrollView {
    id: step
    property BasicSettingsStepModel stepModel
    property OnboardingWizardModel wizard
    contentWidth: availableWidth
    clip: true

    component UsageRow: RowLayout {
        id: usage
        property string symbol
        property string title
        property string description
        default property alias extra: titleRow.data
        spacing: 10
        SymbolIcon { symbol: usage.symbol; color: palette.highlight; Layout.preferredWidth: 20; Layout.alignment: Qt.AlignTop
                     Layout.topMargin: 2 }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            RowLayout { id: titleRow; Label { text: usage.title; font.weight: Font.Medium; Layout.fillWidth: true } }
            InlineMarkdownLabel { markdown: usage.description; font.pixelSize: 11; opacity: 0.75; Layout.fillWidth: true }
        }
    }

    ColumnLayout {
        width: step.availableWidth
        spacing: 16
        Item { height: 4 }
        GroupBox {
            title: "\u25CE  " + qsTr("Language")
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 420
            ComboBox {
                objectName: "language"
                anchors.left: parent.left; anchors.right: parent.right
                model: step.stepModel.languages
                textRole: "name"
                valueRole: "code"
                // Read once the rows exist: before that every value is "not found".
                currentIndex: count > 0 ? indexOfValue(step.stepModel.selectedLanguage) : -1
                onActivated: step.stepModel.selectedLanguage = currentValue
            }
        }
        GroupBox {
            title: "\u2318  " + qsTr("Push-to-Talk Hotkey")
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 420
            ColumnLayout {
                anchors.left: parent.left; anchors.right: parent.right
                spacing: 8
                RowLayout {
                    Label { text: qsTr("Current Hotkey:") }
                    Item { Layout.fillWidth: true }
                    KeyBadge { objectName: "hotkeyBadge"; text: step.stepModel.hotkeyName; hInset: 12; vInset: 6 }
                }
                HotkeyRecorderBlock { visible: step.stepModel.isRecordingHotkey; session: step.stepModel.recorder; Layout.fillWidth: true }
                Button { objectName: "changeHotkey"; visible: !step.stepModel.isRecordingHotkey; text: qsTr("Change Hotkey")
                         onClicked: step.stepModel.changeHotkey() }
            }
        }
        GroupBox {
            title: "?  " + qsTr("How to Use")
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 420
            ColumnLayout {
                anchors.left: parent.left; anchors.right: parent.right
                spacing: 10
                UsageRow { Layout.fillWidth: true; symbol: "hand.tap"; title: qsTr("Push-to-Talk")
                           description: qsTr("Hold **%1** while speaking, release to input text.").arg(step.stepModel.hotkeyName) }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                UsageRow { Layout.fillWidth: true; symbol: "hand.raised"; title: qsTr("Hands-Free")
                           description: qsTr("Double-tap **%1** to start, tap once more to stop.").arg(step.stepModel.hotkeyName) }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                UsageRow {
                    Layout.fillWidth: true
                    symbol: "wand.and.stars"
                    title: qsTr("Text Formatting")
                    description: qsTr("Press **%1** to toggle text formatting on/off.").arg(step.stepModel.toggleHotkeyName)
                    Switch { objectName: "textFormatting"; checked: step.wizard.useAIMode; onToggled: step.wizard.useAIMode = checked }
                }
            }
        }
        ColumnLayout {
            objectName: "modelStatus"
            visible: step.wizard.useAIMode
            Layout.alignment: Qt.AlignHCenter
            spacing: 4
            ColumnLayout {
                objectName: "modelLoading"
                visible: step.wizard.asrLoading
                ProgressBar { from: 0; to: 1; value: step.wizard.asrProgress; Layout.preferredWidth: 420 }
                Label { text: step.wizard.asrProgressMessage !== "" ? step.wizard.asrProgressMessage : qsTr("Loading AI model...")
                        font.pixelSize: 11; opacity: 0.7 }
            }
            RowLayout {
                objectName: "modelReady"
                visible: !step.wizard.asrLoading && step.wizard.asrReady
                spacing: 6
                SymbolIcon { symbol: "checkmark.circle.fill"; color: "green" }
                Label { text: qsTr("Ready"); font.pixelSize: 11; opacity: 0.7 }
            }
            ColumnLayout {
                objectName: "modelFailed"
                visible: !step.wizard.asrLoading && !step.wizard.asrReady && step.wizard.asrError !== ""
                spacing: 8
                RowLayout {
                    spacing: 6
                    SymbolIcon { symbol: "exclamationmark.triangle.fill"; color: "orange" }
                    Label { text: qsTr("Failed to prepare AI model."); font.pixelSize: 11; opacity: 0.7 }
                }
                Label { objectName: "modelError"; text: step.wizard.asrError; color: "red"; font.pixelSize: 10; wrapMode: Text.WordWrap
                        Layout.maximumWidth: 420 }
                Button { objectName: "retryASRInline"; text: qsTr("Retry"); font.pixelSize: 11; onClicked: step.wizard.prepareModels() }
            }
        }
        Item { height: 4 }
    }
}
