import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// A report to the developers: category, description, images, machine facts, a reply address.
ScrollView {
    id: page
    property FeedbackPageModel pageModel
    contentWidth: availableWidth
    clip: true

    component InfoRow: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Label { text: parent.label; Layout.fillWidth: true }
        Label { text: parent.value; opacity: 0.7 }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        visible: page.pageModel !== null
        Item { height: 2 }

        FormSection {
            title: qsTr("Category")
            TabBar {
                objectName: "feedbackType"
                Layout.fillWidth: true
                currentIndex: page.pageModel ? page.pageModel.feedbackType : 0
                onCurrentIndexChanged: if (page.pageModel) page.pageModel.feedbackType = currentIndex
                Repeater {
                    model: page.pageModel ? page.pageModel.feedbackTypes : []
                    // The bar's own marking misses tabs made after its index was set: each tab
                    // follows the chosen type itself.
                    TabButton { required property string modelData; required property int index; objectName: "feedbackType_" + index
                                text: modelData
                                checked: page.pageModel !== null && page.pageModel.feedbackType === index }
                }
            }
        }

        FormSection {
            title: qsTr("Details")
            FramedEditor {
                id: body
                editorName: "feedbackBody"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(110, Math.min(330, body.area.implicitHeight))
                placeholderText: qsTr("Please describe your feedback in detail...")
                text: page.pageModel ? page.pageModel.feedbackBody : ""
                onTextChanged: if (page.pageModel && text !== page.pageModel.feedbackBody) page.pageModel.feedbackBody = text
            }
        }

        FormSection {
            title: qsTr("Attachments")
            Flickable {
                visible: page.pageModel && page.pageModel.imageCount > 0
                Layout.fillWidth: true
                Layout.preferredHeight: 92
                contentWidth: cards.width
                clip: true
                Row {
                    id: cards
                    spacing: 8
                    topPadding: 4
                    Repeater {
                        model: page.pageModel ? page.pageModel.imageCount : 0
                        Item {
                            id: card
                            required property int index
                            width: 80; height: 80
                            Image { anchors.fill: parent; fillMode: Image.PreserveAspectCrop; source: page.pageModel.imageSource(card.index) }
                            RoundButton { objectName: "removeImage_" + card.index; width: 20; height: 20; padding: 0
                                          x: parent.width - 16; y: -4; text: "\u2715"; font.pixelSize: 10
                                          palette.button: "red"; palette.buttonText: "white"
                                          onClicked: page.pageModel.removeImage(card.index) }
                        }
                    }
                }
            }
            Button { objectName: "addImage"; text: "+ " + qsTr("Add Image"); onClicked: page.pageModel.addImages() }
        }

        FormSection {
            title: qsTr("Basic Information")
            InfoRow { label: qsTr("Username"); value: page.pageModel ? page.pageModel.username : "" }
            InfoRow { label: qsTr("Device"); value: page.pageModel ? page.pageModel.device.modelName : "" }
            InfoRow { label: qsTr("System"); value: page.pageModel ? page.pageModel.device.osVersion : "" }
            InfoRow { label: qsTr("Memory"); value: page.pageModel ? page.pageModel.device.memory : "" }
            InfoRow { label: qsTr("App Version"); value: page.pageModel ? page.pageModel.device.appVersion : "" }
            RowLayout {
                Label { text: qsTr("I would like a reply"); Layout.fillWidth: true }
                Switch { objectName: "wantsReply"; checked: page.pageModel && page.pageModel.wantsReply
                         onToggled: page.pageModel.wantsReply = checked }
            }
            TextField {
                objectName: "replyEmail"
                visible: page.pageModel && page.pageModel.wantsReply
                Layout.fillWidth: true
                placeholderText: qsTr("Email Address")
                inputMethodHints: Qt.ImhEmailCharactersOnly
                text: page.pageModel ? page.pageModel.replyEmail : ""
                onTextEdited: page.pageModel.replyEmail = text
            }
            Label { objectName: "emailHint"; visible: page.pageModel && page.pageModel.wantsReply && page.pageModel.showEmailHint
                    text: qsTr("Please enter a valid email address."); color: "red"; font.pixelSize: 11 }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.rightMargin: 20
            Item { Layout.fillWidth: true }
            Button {
                objectName: "sendFeedback"
                highlighted: true
                enabled: page.pageModel && page.pageModel.canSend && !page.pageModel.isSending
                text: page.pageModel && page.pageModel.isSending ? "" : qsTr("Send Feedback")
                onClicked: page.pageModel.send()
                BusyIndicator { anchors.centerIn: parent; visible: page.pageModel && page.pageModel.isSending; running: visible
                                width: 18; height: 18 }
            }
        }
        Item { height: 8 }
    }

    Dialog {
        objectName: "sentAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Thank You")
        visible: page.pageModel && page.pageModel.showSentAlert
        Label { text: qsTr("Your feedback has been sent. Thank you!") }
        footer: DialogButtonBox { Button { objectName: "sentOK"; text: qsTr("OK"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } }
        onClosed: if (page.pageModel) page.pageModel.showSentAlert = false
    }
    Dialog {
        objectName: "errorAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Send Failed")
        visible: page.pageModel && page.pageModel.showErrorAlert
        Label { text: qsTr("Failed to send feedback. Please check your internet connection and try again.") }
        footer: DialogButtonBox { Button { objectName: "errorOK"; text: qsTr("OK"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } }
        onClosed: if (page.pageModel) page.pageModel.showErrorAlert = false
    }
}
