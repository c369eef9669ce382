import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The diagnosis wizard as a sheet over the Models page: two questions, the analysis, the result.
Popup {
    id: sheet
    property ModelDiagnosticModel wizard
    readonly property var w: wizard
    width: 480
    height: 400
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    // Follows the page's flag: open while the page holds a wizard.
    property bool shown: false
    onShownChanged: shown ? open() : close()

    component Answer: ItemDelegate {
        id: answer
        property bool chosen: false
        Layout.fillWidth: true
        background: Rectangle {
            radius: 10
            color: answer.chosen ? Qt.rgba(0.12, 0.44, 0.85, 0.10) : Qt.rgba(0.5, 0.5, 0.5, 0.05)
            border.width: answer.chosen ? 1.5 : 0
            border.color: "#1e6fd9"
        }
        contentItem: RowLayout {
            Label { text: answer.text; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
            Label { visible: answer.chosen; text: "\u2714"; color: "#1e6fd9" }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Label { text: w ? w.title : ""; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
            RowLayout {
                visible: w && w.step < 2
                Layout.alignment: Qt.AlignHCenter
                Repeater {
                    model: 2
                    Rectangle { required property int index; width: 8; height: 8; radius: 4
                                color: w && w.step === index ? "#1e6fd9" : Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                anchors.fill: parent; anchors.margins: 16
                visible: w && w.step === 0
                Label { text: qsTr("About the output text"); font.pixelSize: 17; Layout.alignment: Qt.AlignHCenter }
                Repeater {
                    model: w ? w.usageOptions : []
                    Answer { required property string modelData; required property int index
                             objectName: "usage_" + index; text: modelData; chosen: w.usage === index; onClicked: w.chooseUsage(index) }
                }
                Item { Layout.fillHeight: true }
            }
            ColumnLayout {
                anchors.fill: parent; anchors.margins: 16
                visible: w && w.step === 1
                Label { text: qsTr("What performance do you expect?"); font.pixelSize: 17; Layout.alignment: Qt.AlignHCenter }
                Repeater {
                    model: w ? w.priorityOptions : []
                    Answer { required property string modelData; required property int index
                             objectName: "priority_" + index; text: modelData; chosen: w.priority === index; onClicked: w.choosePriority(index) }
                }
                Item { Layout.fillHeight: true }
            }
            ColumnLayout {
                anchors.centerIn: parent
                visible: w && w.step === 2
                BusyIndicator { running: visible; Layout.alignment: Qt.AlignHCenter }
                Label { text: qsTr("Analyzing..."); font.pixelSize: 17; Layout.alignment: Qt.AlignHCenter }
                Label { text: qsTr("Finding the best settings for your device..."); font.pixelSize: 11; opacity: 0.7 }
            }
            ScrollView {
                anchors.fill: parent; anchors.margins: 16
                visible: w && w.step === 3
                contentWidth: availableWidth
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    GroupBox {
                        title: qsTr("Your Device")
                        Layout.fillWidth: true
                        ColumnLayout {
                            Label { text: w ? w.deviceName : "" }
                            Label { text: w ? w.deviceDetails : ""; font.pixelSize: 11; opacity: 0.7 }
                        }
                    }
                    GroupBox {
                        title: qsTr("Recommended Settings")
                        Layout.fillWidth: true
                        GridLayout {
                            columns: 2
                            Label { text: qsTr("Mode"); Layout.fillWidth: true }
                            Label { objectName: "resultMode"; text: w && w.result.mode ? w.result.mode : ""; font.weight: Font.Medium }
                            Label { text: qsTr("Business Style"); Layout.fillWidth: true }
                            Label { objectName: "resultKeigo"; text: w && w.result.keigoText ? w.result.keigoText : ""
                                    color: w && w.result.keigo ? "#1e6fd9" : palette.text }
                        }
                    }
                    Label { objectName: "resultExplanation"; text: w && w.result.explanation ? w.result.explanation : ""
                            wrapMode: Text.WordWrap; opacity: 0.8; Layout.fillWidth: true }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Button { objectName: "wizardCancel"; visible: w && (w.step === 0 || w.step === 2); text: qsTr("Cancel"); onClicked: w.close() }
            Button { objectName: "wizardBack"; visible: w && w.step === 1; text: qsTr("Back"); onClicked: w.back() }
            Item { Layout.fillWidth: true }
            Button { objectName: "wizardNext"; visible: w && w.step === 0; text: qsTr("Next"); highlighted: true
                     enabled: w && w.usage >= 0; onClicked: w.next() }
            Button { objectName: "wizardDiagnose"; visible: w && w.step === 1; text: qsTr("Diagnose"); highlighted: true
                     enabled: w && w.priority >= 0; onClicked: w.diagnose() }
            Button { objectName: "wizardClose"; visible: w && w.step === 3; text: qsTr("Close"); onClicked: w.close() }
            Button { objectName: "wizardApply"; visible: w && w.step === 3; text: qsTr("Apply This Setting"); highlighted: true
                     onClicked: w.apply() }
        }
    }
}
