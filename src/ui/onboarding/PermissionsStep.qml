import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// What the application needs from the system, one after the other.
ScrollView {
    id: step
    property PermissionsStepModel stepModel
    property OnboardingWizardModel wizard
    contentWidth: availableWidth
    clip: true
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    ColumnLayout {
        width: step.availableWidth
        spacing: 16
        Item { height: 4 }
        SymbolIcon { symbol: "lock.shield"; font.pixelSize: 36; color: palette.highlight; Layout.alignment: Qt.AlignHCenter }
        Label { text: qsTr("Permissions"); font.pixelSize: 18; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
        Label { text: qsTr("Parlwise needs the following permissions to work properly."); opacity: 0.7
                horizontalAlignment: Text.AlignHCenter; wrapMode: Text.WordWrap
                Layout.maximumWidth: 400; Layout.alignment: Qt.AlignHCenter }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 420
            Layout.maximumWidth: 420
            spacing: 8
            PermissionRow { Layout.fillWidth: true; symbol: "mic.fill"; title: qsTr("Microphone"); description: qsTr("Capture your voice")
                            isGranted: step.stepModel.micGranted
                            actionTitle: step.stepModel.micDenied ? qsTr("Open Settings") : qsTr("Allow")
                            onRequest: step.stepModel.requestMicrophone() }
            PermissionRow { Layout.fillWidth: true; symbol: "arrow.clockwise.circle"; title: qsTr("Launch at Login")
                            description: qsTr("Start Parlwise when you log in"); isGranted: step.stepModel.launchAtLogin
                            actionTitle: qsTr("Enable"); onRequest: step.stepModel.enableLaunchAtLogin() }
            Rectangle { Layout.fillWidth: true; Layout.topMargin: 4; Layout.bottomMargin: 4; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            PermissionRow { Layout.fillWidth: true; symbol: "accessibility"; title: qsTr("Accessibility")
                            description: qsTr("Paste text into apps"); isGranted: step.stepModel.accessibilityGranted
                            actionTitle: qsTr("Open Settings"); onRequest: step.stepModel.requestAccessibility() }
            PermissionRow { Layout.fillWidth: true; symbol: "keyboard"; title: qsTr("Input Monitoring")
                            description: qsTr("Detect hotkey presses"); isGranted: step.stepModel.inputMonitoringGranted
                            actionTitle: qsTr("Open Settings"); onRequest: step.stepModel.requestInputMonitoring() }
            Label { objectName: "instruction"; visible: text !== ""; text: step.stepModel.instruction
                    wrapMode: Text.WordWrap; Layout.fillWidth: true; font.pixelSize: 12 }
        }
        Item { height: 4 }
    }

    Dialog {
        objectName: "loginAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: qsTr("Launch at Login")
        width: 400
        modal: true
        visible: step.stepModel && step.stepModel.showLoginAlert
        closePolicy: Popup.NoAutoClose
        Label { width: parent.width; wrapMode: Text.WordWrap
                text: qsTr("Would you like Parlwise to start automatically when you log in?") }
        footer: DialogButtonBox {
            Button { objectName: "loginEnable"; text: qsTr("Enable"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
            Button { objectName: "loginSkip"; text: qsTr("Skip"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            onAccepted: step.stepModel.enableLaunchAtLogin()
            onRejected: step.stepModel.skipLaunchAtLogin()
        }
    }
}
