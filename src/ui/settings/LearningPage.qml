import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Style learning: the switch, the profile, the writing samples and the imported contact names.
ScrollView {
    id: page
    property LearningPageModel pageModel
    readonly property bool on: pageModel && pageModel.enableStyleLearning
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        visible: page.pageModel !== null
        Item { height: 2 }

        FormSection {
            title: qsTr("Style Learning")
            RowLayout {
                Label { text: qsTr("Enable Style Learning"); Layout.fillWidth: true }
                Switch { objectName: "enableStyleLearning"; checked: page.on; onToggled: page.pageModel.enableStyleLearning = checked }
            }
            Label { text: qsTr("Learn your writing style from text samples and apply it to voice transcription.")
                    font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        }

        FormSection {
            objectName: "profileSection"
            visible: page.on
            title: qsTr("Style Profile")
            ColumnLayout {
                visible: page.pageModel && page.pageModel.hasProfile
                Layout.fillWidth: true
                Label { objectName: "profileSummary"; text: page.pageModel ? page.pageModel.profileSummary : ""; maximumLineCount: 10
                        elide: Text.ElideRight; wrapMode: Text.WordWrap; font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true }
                RowLayout {
                    Label { text: (page.pageModel ? page.pageModel.profileSampleCount : 0) + qsTr(" samples analyzed"); font.pixelSize: 11; opacity: 0.7 }
                    Item { Layout.fillWidth: true }
                    Button { objectName: "regenerate"; text: qsTr("Regenerate"); enabled: page.pageModel && page.pageModel.canRegenerate
                             onClicked: page.pageModel.regenerateProfile() }
                }
            }
            RowLayout {
                visible: page.pageModel && !page.pageModel.hasProfile && page.pageModel.isGeneratingProfile
                BusyIndicator { running: visible; implicitWidth: 20; implicitHeight: 20 }
                Label { text: qsTr("Generating profile..."); font.pixelSize: 11 }
            }
            RowLayout {
                visible: page.pageModel && !page.pageModel.hasProfile && !page.pageModel.isGeneratingProfile
                Label { objectName: "profileHint"; text: qsTr("Add at least 3 samples to generate a style profile.")
                        font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                Button { objectName: "generateProfile"; visible: page.pageModel && page.pageModel.canGenerateFirstProfile
                         text: qsTr("Generate Profile"); onClicked: page.pageModel.regenerateProfile() }
            }
            Label { objectName: "regenerateHint"; visible: text !== "" && page.pageModel.sampleCount >= 3
                    text: page.pageModel ? page.pageModel.regenerateHint : ""; font.pixelSize: 11; opacity: 0.7
                    wrapMode: Text.WordWrap; Layout.fillWidth: true }
        }

        FormSection {
            visible: page.on
            title: qsTr("Add Sample")
            Label { text: qsTr("Paste text that reflects your writing style — such as messages, emails, or social media posts you've written.")
                    font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Label { objectName: "samplesFull"; visible: page.pageModel && page.pageModel.samplesFull
                    text: qsTr("Maximum ") + 50 + qsTr(" samples reached."); font.pixelSize: 11; opacity: 0.7 }
            FramedEditor {
                id: sampleInput
                editorName: "sampleInput"
                visible: page.pageModel && !page.pageModel.samplesFull
                Layout.fillWidth: true
                Layout.minimumHeight: 60; Layout.maximumHeight: 120
                Layout.preferredHeight: Math.max(60, Math.min(120, sampleInput.area.implicitHeight))
                text: page.pageModel ? page.pageModel.sampleTextInput : ""
                onTextChanged: if (page.pageModel && text !== page.pageModel.sampleTextInput) {
                    page.pageModel.sampleTextInput = text
                    if (text !== page.pageModel.sampleTextInput) text = page.pageModel.sampleTextInput
                }
            }
            RowLayout {
                visible: page.pageModel && !page.pageModel.samplesFull
                Label { objectName: "sampleCounter"; text: (page.pageModel ? page.pageModel.sampleCharacterCount : 0) + " / 300"
                        font.pixelSize: 11; opacity: 0.7 }
                Item { Layout.fillWidth: true }
                Button { objectName: "addSample"; text: qsTr("Add"); enabled: page.pageModel && page.pageModel.canAddSample
                         onClicked: page.pageModel.addSampleFromInput() }
            }
        }

        FormSection {
            visible: page.on && page.pageModel.sampleCount > 0
            RowLayout {
                Label { objectName: "sampleCount"; text: (page.pageModel ? page.pageModel.sampleCount : 0) + qsTr(" samples"); font.pixelSize: 11 }
                Item { Layout.fillWidth: true }
                Button { objectName: "removeAllSamples"; text: qsTr("Remove All"); palette.buttonText: "red"
                         onClicked: page.pageModel.removeAllSamples() }
            }
            Repeater {
                model: page.pageModel ? page.pageModel.samples : []
                ItemDelegate {
                    id: sampleRow
                    required property var modelData
                    required property int index
                    objectName: "sample_" + index
                    Layout.fillWidth: true
                    TapHandler { acceptedButtons: Qt.RightButton; onTapped: sampleMenu.popup() }
                    contentItem: ColumnLayout {
                        spacing: 2
                        Label { text: sampleRow.modelData.text; maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.WordWrap
                                Layout.fillWidth: true }
                        Label { text: sampleRow.modelData.date; font.pixelSize: 10; opacity: 0.6 }
                    }
                    Menu { id: sampleMenu; MenuItem { objectName: "removeSample"; text: qsTr("Remove"); onTriggered: page.pageModel.removeSample(sampleRow.index) } }
                }
            }
        }

        FormSection {
            objectName: "contactsSection"
            visible: page.on
            title: qsTr("Contacts")
            Label { text: qsTr("Import contact names to improve recognition accuracy for people's names.")
                    font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Button {
                objectName: "importContacts"
                Layout.fillWidth: true
                enabled: page.pageModel && !page.pageModel.isImportingContacts
                onClicked: page.pageModel.importContacts()
                contentItem: RowLayout {
                    Label { text: qsTr("Import from Contacts"); Layout.fillWidth: true }
                    BusyIndicator { visible: page.pageModel && page.pageModel.isImportingContacts; running: visible
                                    implicitWidth: 16; implicitHeight: 16 }
                }
            }
            Label { objectName: "contactsError"; visible: text !== ""; text: page.pageModel ? page.pageModel.contactsError : ""; color: "red" }
            Label { objectName: "importResult"; visible: page.pageModel && page.pageModel.showImportResult; color: "green"
                    text: (page.pageModel ? page.pageModel.contactsImportCount : 0) + qsTr(" new names imported.") }
            RowLayout {
                visible: page.pageModel && page.pageModel.totalContactNames >= 1
                Label { objectName: "contactTotal"; text: (page.pageModel ? page.pageModel.totalContactNames : 0) + qsTr(" / 1000 contact names registered.")
                        font.pixelSize: 11; opacity: 0.7; Layout.fillWidth: true }
                Button { objectName: "removeContacts"; text: qsTr("Remove Imported Contacts"); palette.buttonText: "red"
                         onClicked: page.pageModel.removeImportedContacts() }
            }
        }
        Item { height: 8 }
    }
}
