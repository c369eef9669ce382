import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Parlwise.Ui

// The first-run window: where the user is, the current step, and Back / Next / Done.
Window {
    id: window
    required property OnboardingWizardModel wizard
    title: qsTr("Parlwise Setup")
    width: 640; height: 520
    minimumWidth: 640; maximumWidth: 640
    minimumHeight: 520; maximumHeight: 520
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: palette.window

    readonly property var stepFiles: ["PermissionsStep.qml", "BasicSettingsStep.qml", "TestRecordingStep.qml"]

    function showStep(animated) {
        const props = {"stepModel": wizard.step, "wizard": wizard}
        const file = Qt.resolvedUrl(stepFiles[wizard.currentStep])
        if (stack.depth === 0) stack.push(file, props, StackView.Immediate)
        else stack.replace(file, props, animated ? (wizard.isForward ? StackView.PushTransition : StackView.PopTransition)
                                               : StackView.Immediate)
    }
    Component.onCompleted: showStep(false)
    Connections {
        target: window.wizard
        function onStepChanged() { window.showStep(true) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ColumnLayout {
            objectName: "stepIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 8
            spacing: 6
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Repeater {
                    model: 3
                    Rectangle { width: 8; height: 8; radius: 4
                                color: index <= window.wizard.currentStep ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                }
            }
            Label { text: qsTr("%1 / %2").arg(window.wizard.currentStep + 1).arg(3); font.pixelSize: 11; opacity: 0.7
                    Layout.alignment: Qt.AlignHCenter }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        StackView {
            id: stack
            objectName: "steps"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            readonly property int duration: 300
            pushEnter: Transition { XAnimator { from: stack.width; to: 0; duration: stack.duration; easing.type: Easing.InOutQuad } }
            pushExit: Transition { XAnimator { from: 0; to: -stack.width; duration: stack.duration; easing.type: Easing.InOutQuad } }
            popEnter: Transition { XAnimator { from: -stack.width; to: 0; duration: stack.duration; easing.type: Easing.InOutQuad } }
            popExit: Transition { XAnimator { from: 0; to: stack.width; duration: stack.duration; easing.type: Easing.InOutQuad } }
            replaceEnter: pushEnter
            replaceExit: pushExit
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 12; Layout.bottomMargin: 12
            Button { objectName: "back"; text: qsTr("Back"); visible: window.wizard.currentStep > 0; onClicked: window.wizard.back() }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "next"
                visible: window.wizard.currentStep < 2
                text: qsTr("Next")
                highlighted: true
                enabled: window.wizard.canProceed
                opacity: window.wizard.canProceed ? 1.0 : 0.4
                onClicked: window.wizard.next()
            }
            Button { objectName: "done"; visible: window.wizard.currentStep === 2; text: qsTr("Done"); highlighted: true
                     onClicked: window.wizard.done() }
        }
    }
    // Return answers to the default button of the step.
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: {
            if (window.wizard.currentStep === 2) window.wizard.done()
            else if (window.wizard.canProceed) window.wizard.next()
        }
    }

    Dialog {
        objectName: "asrFailureAlert"
        title: qsTr("AI Model Not Ready")
        anchors.centerIn: parent
        width: 420
        modal: true
        visible: window.wizard.showASRFailureAlert
        closePolicy: Popup.NoAutoClose
        Label { width: parent.width; wrapMode: Text.WordWrap
                text: qsTr("Failed to prepare the AI model. Text formatting will be disabled. You can enable it later from Settings.") }
        footer: DialogButtonBox {
            Button { objectName: "continueWithoutFormatting"; text: qsTr("Continue Without Formatting")
                     DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
            Button { objectName: "retryASR"; text: qsTr("Retry"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            onAccepted: window.wizard.continueWithoutFormatting()
            onRejected: { window.wizard.dismissAlert(); window.wizard.prepareModels() }
        }
    }
}
