import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Where the cloud voice service's key is entered: a password field that is emptied once the key
// is saved, and a button that removes the stored key.
FormSection {
    id: section
    property CloudAPIKeyModel keyModel
    title: qsTr("Gemini API Key")
    visible: keyModel !== null

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        TextField {
            id: keyField
            objectName: "geminiAPIKeyField"
            echoMode: TextInput.Password
            placeholderText: section.keyModel && section.keyModel.hasKey ? qsTr("A key is saved. Type a new one to replace it.")
                                                                         : qsTr("Paste your Gemini API key")
            Layout.fillWidth: true
            onAccepted: saveButton.clicked()
        }
        Button {
            id: saveButton
            objectName: "saveGeminiAPIKey"
            text: qsTr("Save")
            enabled: keyField.text.trim() !== ""
            onClicked: { section.keyModel.save(keyField.text); keyField.clear() }
        }
        Button {
            objectName: "clearGeminiAPIKey"
            text: qsTr("Clear")
            enabled: section.keyModel !== null && section.keyModel.hasKey
            onClicked: section.keyModel.clear()
        }
    }
    Label {
        objectName: "geminiAPIKeyStatus"
        text: section.keyModel && section.keyModel.hasKey ? qsTr("A key is saved in the keyring.") : qsTr("No key is saved.")
        font.pixelSize: 11
        opacity: 0.7
    }
    Label {
        objectName: "geminiAPIKeyFailure"
        visible: text !== ""
        text: section.keyModel ? section.keyModel.failure : ""
        color: "#d12f2f"
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
