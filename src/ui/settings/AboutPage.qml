import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Identity and version, what is still missing with what fixes it, updates, links and the
// uninstall guide.
ScrollView {
    id: page
    property AboutModel pageModel
    contentWidth: availableWidth
    clip: true

    component Divider: Rectangle { Layout.fillWidth: true; Layout.leftMargin: 40; Layout.rightMargin: 40; height: 1
                                   color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
    component LinkRow: ItemDelegate {
        id: link
        property string symbol
        property string title
        Layout.fillWidth: true
        Layout.leftMargin: 40; Layout.rightMargin: 40
        topPadding: 6; bottomPadding: 6
        contentItem: RowLayout {
            spacing: 8
            SymbolIcon { symbol: link.symbol; Layout.preferredWidth: 20; opacity: 0.7 }
            Label { text: link.title; Layout.fillWidth: true }
            SymbolIcon { symbol: "chevron.right"; opacity: 0.5 }
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 16
        Item { height: 4 }
        Image { source: "qrc:/icons/parlwise.svg"; sourceSize: Qt.size(96, 96); Layout.alignment: Qt.AlignHCenter }
        Label { text: "Parlwise"; font.pixelSize: 24; font.bold: true; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: -12 }
        Label { objectName: "version"; text: page.pageModel ? page.pageModel.version : ""; opacity: 0.7; Layout.alignment: Qt.AlignHCenter }

        Divider { visible: page.pageModel && page.pageModel.hasMissingItems }
        ColumnLayout {
            objectName: "missingItems"
            visible: page.pageModel && page.pageModel.hasMissingItems
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.preferredWidth: 420
            spacing: 8
            PermissionRow { Layout.fillWidth: true; visible: !page.pageModel.micGranted; symbol: "mic.fill"
                            title: qsTr("Microphone"); description: qsTr("Capture your voice")
                            actionTitle: page.pageModel.micDenied ? qsTr("Open Settings") : qsTr("Allow")
                            onRequest: page.pageModel.requestMicrophone() }
            PermissionRow { Layout.fillWidth: true; visible: !page.pageModel.launchAtLogin; symbol: "arrow.clockwise.circle"
                            title: qsTr("Launch at Login"); description: qsTr("Start Parlwise when you log in")
                            actionTitle: qsTr("Enable"); onRequest: page.pageModel.enableLaunchAtLogin() }
            PermissionRow { Layout.fillWidth: true; visible: !page.pageModel.accessibilityGranted; symbol: "accessibility"
                            title: qsTr("Accessibility"); description: qsTr("Paste text into apps")
                            actionTitle: qsTr("Open Settings"); onRequest: page.pageModel.requestAccessibility() }
            PermissionRow { Layout.fillWidth: true; visible: !page.pageModel.inputMonitoringGranted; symbol: "keyboard"
                            title: qsTr("Input Monitoring"); description: qsTr("Detect hotkey presses")
                            actionTitle: qsTr("Open Settings"); onRequest: page.pageModel.requestInputMonitoring() }
            Label { objectName: "instruction"; visible: text !== ""; text: page.pageModel.instruction; wrapMode: Text.WordWrap
                    Layout.fillWidth: true; font.pixelSize: 12 }
        }

        Divider {}
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 40; Layout.rightMargin: 40
            spacing: 8
            RowLayout {
                Label { text: qsTr("Automatically check for updates") }
                Item { Layout.fillWidth: true }
                Switch { objectName: "autoUpdates"; checked: page.pageModel && page.pageModel.autoCheckForUpdates
                         onToggled: page.pageModel.autoCheckForUpdates = checked }
            }
            RowLayout {
                Label { text: page.pageModel ? page.pageModel.updateMessage : ""; opacity: 0.7; font.pixelSize: 11
                        Layout.fillWidth: true; wrapMode: Text.WordWrap }
                Button { objectName: "checkUpdates"; text: qsTr("Check for Updates Now"); onClicked: page.pageModel.checkForUpdatesNow() }
            }
        }
        Divider {}
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            LinkRow { symbol: "globe"; title: qsTr("Open Website"); onClicked: page.pageModel.openWebsite() }
            LinkRow { symbol: "hand.raised"; title: qsTr("Privacy Policy"); onClicked: page.pageModel.openPrivacyPolicy() }
            LinkRow { symbol: "doc.text"; title: qsTr("Terms of Service"); onClicked: page.pageModel.openTermsOfService() }
            LinkRow { objectName: "uninstallGuideLink"; symbol: "trash"; title: qsTr("Uninstall Guide")
                      onClicked: { page.pageModel.refreshUninstallRows(); guide.open() } }
        }
        Item { height: 8 }
    }

    UninstallGuide {
        id: guide
        parent: Overlay.overlay
        rows: page.pageModel ? page.pageModel.uninstallRows : []
        onReveal: row => page.pageModel.reveal(row)
    }
}
