import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Parlwise.Ui

// The settings window: the sections on the left, the selected section's page on the right.
Window {
    id: window
    required property SettingsViewModel model
    title: qsTr("Parlwise Settings")
    width: 800; height: 620
    minimumWidth: 800; minimumHeight: 620
    color: palette.window

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Pane {
            Layout.fillHeight: true
            Layout.preferredWidth: 170
            Layout.minimumWidth: 150
            Layout.maximumWidth: 200
            padding: 6
            background: Rectangle { color: Qt.darker(palette.window, 1.04) }
            ListView {
                id: sidebar
                objectName: "sidebar"
                anchors.fill: parent
                model: window.model.sidebar
                focus: true
                keyNavigationEnabled: true
                currentIndex: {
                    for (let i = 0; i < window.model.sidebar.length; ++i)
                        if (window.model.sidebar[i].section === window.model.selectedSection) return i
                    return -1
                }
                Keys.onUpPressed: if (currentIndex > 0) window.model.selectedSection = model[currentIndex - 1].section
                Keys.onDownPressed: if (currentIndex < count - 1) window.model.selectedSection = model[currentIndex + 1].section
                delegate: ItemDelegate {
                    id: sectionRow
                    objectName: "sidebar_" + modelData.title
                    width: ListView.view.width
                    highlighted: ListView.isCurrentItem
                    onClicked: window.model.selectedSection = modelData.section
                    contentItem: RowLayout {
                        spacing: 8
                        SymbolIcon { symbol: modelData.symbol; Layout.preferredWidth: 16
                                     color: sectionRow.highlighted ? palette.highlightedText : palette.highlight }
                        Label { text: modelData.title; Layout.fillWidth: true; elide: Text.ElideRight }
                    }
                }
            }
        }
        Rectangle { Layout.fillHeight: true; width: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            Label {
                objectName: "pageHeading"
                // A page that names itself is headed by that name, not by its sidebar row.
                text: page.item && page.item.navigationTitle !== undefined ? page.item.navigationTitle
                                                                            : window.model.selectedTitle
                font.pixelSize: 18
                font.weight: Font.DemiBold
                Layout.margins: 16
                Layout.bottomMargin: 4
            }
            Loader {
                id: page
                objectName: "page"
                Layout.fillWidth: true
                Layout.fillHeight: true
                source: window.model.selectedPage
                onLoaded: if (item.hasOwnProperty("pageModel")) item.pageModel = window.model.page
            }
        }
    }

    Dialog {
        objectName: "migrationNotice"
        title: qsTr("Model Settings Updated")
        anchors.centerIn: parent
        width: 460
        modal: true
        visible: window.model.showMigrationNotice
        closePolicy: Popup.NoAutoClose
        Label { text: window.model.migrationMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: qsTr("OK"); objectName: "migrationOK"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            onRejected: window.model.acknowledgeMigrationNotice()
        }
    }

    Dialog {
        objectName: "legacyPrompt"
        title: qsTr("Legacy Model Cache Found")
        anchors.centerIn: parent
        width: 460
        modal: true
        visible: window.model.showLegacyPrompt && !window.model.showMigrationNotice
        closePolicy: Popup.NoAutoClose
        Label { text: window.model.legacyMessage; wrapMode: Text.WordWrap; width: parent.width }
        footer: DialogButtonBox {
            Button { text: qsTr("Delete"); objectName: "legacyDelete"; DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                     onClicked: window.model.deleteLegacyCaches() }
            Button { text: qsTr("Keep"); objectName: "legacyKeep"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            onRejected: window.model.keepLegacyCaches()
        }
    }
}
