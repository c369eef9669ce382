import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The Models page: storage, the mode picker, in Develop Mode the speech and text-formatting
// model lists, the text formatting options and "Add to Presets".
Item {
    id: page
    property ModelsSettingsModel pageModel
    readonly property var m: pageModel
    readonly property var alerts: m ? m.alerts : ({})

    component SectionHeader: Label { font.weight: Font.DemiBold; opacity: 0.8; Layout.topMargin: 8 }
    component Card: Rectangle {
        default property alias content: inner.data
        radius: 8
        color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 20
        ColumnLayout { id: inner; anchors.fill: parent; anchors.margins: 10; spacing: 6 }
    }
    component Banner: Rectangle {
        id: banner
        property string title
        property string message
        property string retryName
        signal retry()
        radius: 8
        color: Qt.rgba(1, 0.6, 0, 0.08)
        Layout.fillWidth: true
        implicitHeight: bannerRow.implicitHeight + 16
        RowLayout {
            id: bannerRow
            anchors.fill: parent; anchors.margins: 8
            spacing: 8
            Label { text: "\u26A0"; color: "orange" }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label { text: banner.title; font.weight: Font.Medium }
                Label { text: banner.message; font.pixelSize: 11; opacity: 0.7; maximumLineCount: 2; wrapMode: Text.WordWrap
                        elide: Text.ElideRight; Layout.fillWidth: true }
            }
            Button { objectName: banner.retryName; text: qsTr("Retry"); onClicked: banner.retry() }
        }
    }
    component StorageRow: RowLayout {
        property string label
        property string value
        property bool bold: false
        property bool showTrash: false
        property bool trashEnabled: false
        property string trashName
        signal trash()
        spacing: 8
        Layout.fillWidth: true
        Label { text: parent.label; Layout.fillWidth: true }
        Label { text: parent.value; font.family: "monospace"; font.weight: parent.bold ? Font.Medium : Font.Normal }
        Button {
            visible: parent.showTrash
            objectName: parent.trashName
            enabled: parent.trashEnabled
            flat: true
            text: "\u2716"
            palette.buttonText: enabled ? "#d12f2f" : "#a0a0a0"
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Delete All Downloaded Models")
            onClicked: parent.trash()
        }
    }

    ScrollView {
        id: scroll
        objectName: "modelsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 6

            SectionHeader { text: qsTr("Storage") }
            Card {
                StorageRow { label: qsTr("Speech Recognition Models"); value: m ? m.storage.speech : ""; showTrash: true
                             objectName: "speechStorage"; trashName: "deleteAllSpeech"
                             trashEnabled: m ? m.storage.canDeleteAllASR : false; onTrash: m.requestDeleteAllASR() }
                StorageRow { label: qsTr("Text Formatting Models"); value: m ? m.storage.text : ""; showTrash: true
                             objectName: "textStorage"; trashName: "deleteAllText"
                             trashEnabled: m ? m.storage.canDeleteAllLLM : false; onTrash: m.requestDeleteAllLLM() }
                StorageRow { label: qsTr("Model Storage"); value: m ? m.storage.total : ""; bold: true; objectName: "totalStorage" }
                StorageRow { label: qsTr("Disk Available"); value: m ? m.storage.available : "" }
            }

            SectionHeader { text: qsTr("Mode Selection") }
            Card {
                ItemDelegate {
                    objectName: "aiDiagnosis"
                    Layout.fillWidth: true
                    contentItem: RowLayout {
                        Label { text: "\u2726"; color: "purple" }
                        Label { text: qsTr("AI Diagnosis"); Layout.fillWidth: true }
                        Label { text: "\u203A"; opacity: 0.6 }
                    }
                    onClicked: m.openDiagnostic()
                }
                Repeater {
                    model: m ? m.modeRows : []
                    delegate: ItemDelegate {
                        id: modeRow
                        required property var modelData
                        required property int index
                        objectName: "mode_" + index
                        Layout.fillWidth: true
                        contentItem: ColumnLayout {
                            spacing: 4
                            RowLayout {
                                Label { text: modeRow.modelData.selected ? "\u2714" : "\u25CB"
                                        color: modeRow.modelData.selected ? "#1e6fd9" : palette.text; font.pixelSize: 16 }
                                Label { text: modeRow.modelData.title; font.weight: Font.Medium; Layout.fillWidth: true }
                                BusyIndicator { objectName: "modeBusy_" + modeRow.index; visible: modeRow.modelData.loading
                                                running: visible; implicitWidth: 18; implicitHeight: 18 }
                            }
                            RowLayout {
                                visible: modeRow.modelData.isDevelop
                                spacing: 6
                                Label { text: "\u26A0"; color: "orange"; font.pixelSize: 11; Layout.alignment: Qt.AlignTop }
                                Label { text: qsTr("Manually select and configure each model at your own discretion. Combinations are not officially supported.")
                                        font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                            }
                        }
                        onClicked: m.tapMode(index)
                    }
                }
            }

            // Develop Mode: the speech recognition models.
            Card {
                visible: m && m.isDevelopMode
                objectName: "speechSection"
                RowLayout {
                    Label { text: m && m.isASRSectionExpanded ? "\u25BE" : "\u25B8" }
                    Label { text: qsTr("Speech Recognition Model"); font.weight: Font.Medium; Layout.fillWidth: true }
                    TapHandler { onTapped: m.isASRSectionExpanded = !m.isASRSectionExpanded }
                }
                ColumnLayout {
                    visible: m && m.isASRSectionExpanded
                    Layout.fillWidth: true
                    Banner {
                        visible: m && m.asrError !== ""
                        title: qsTr("Failed to load speech recognition model")
                        message: m ? m.asrError : ""
                        retryName: "retrySpeech"
                        onRetry: m.retryASRLoad()
                    }
                    ItemDelegate {
                        objectName: "originalRow"
                        Layout.fillWidth: true
                        contentItem: RowLayout {
                            Label { text: m && m.originalSelected ? "\u2714" : "\u25CB"; font.pixelSize: 16
                                    color: m && m.originalSelected ? "#1e6fd9" : palette.text }
                            Label { text: qsTr("Original"); font.weight: Font.Medium; Layout.fillWidth: true }
                        }
                        onClicked: m.clickOriginal()
                    }
                    Repeater {
                        model: m && m.isDevelopMode ? m.speechRows : []
                        delegate: Loader {
                            required property var modelData
                            Layout.fillWidth: true
                            sourceComponent: modelData.localOnly ? localOnlyRow : speechRow
                            property var rowData: modelData
                        }
                    }
                }
            }
            Component {
                id: speechRow
                ModelRowView {
                    entry: parent ? parent.rowData : ({})
                    onStatusTapped: m.tapSpeechStatus(entry.id)
                    onDownloadRequested: m.downloadSpeechModel(entry.id)
                    onCancelRequested: m.cancelSpeechDownload(entry.id)
                    onDeleteRequested: m.requestDelete(entry.id)
                    onRetryRequested: m.retrySpeechDownload(entry.id)
                }
            }
            Component {
                id: localOnlyRow
                RowLayout {
                    id: localRow
                    property var entry: parent ? parent.rowData : ({})
                    spacing: 0
                    Label { text: "\u25CC"; opacity: 0.4; font.pixelSize: 18; Layout.rightMargin: 8; Layout.preferredWidth: 24
                            Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        RowLayout {
                            opacity: 0.6
                            Label { text: localRow.entry.label || ""; font.weight: Font.Medium }
                            Label { text: qsTr("Local Only"); color: "orange"; font.pixelSize: 10 }
                            Label { visible: !!localRow.entry.isNew; text: qsTr("New"); color: "green"; font.pixelSize: 10 }
                        }
                        Label { text: qsTr("Online download not yet supported. Place model files in the app cache (qwen3-asr-parlwise/).")
                                font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                }
            }

            // Develop Mode: the text formatting models.
            Card {
                visible: m && m.isDevelopMode
                objectName: "llmSection"
                RowLayout {
                    Label { text: m && m.isLLMSectionExpanded ? "\u25BE" : "\u25B8" }
                    Label { text: qsTr("Text Formatting Model"); font.weight: Font.Medium; Layout.fillWidth: true }
                    TapHandler { onTapped: m.isLLMSectionExpanded = !m.isLLMSectionExpanded }
                }
                ColumnLayout {
                    visible: m && m.isLLMSectionExpanded
                    Layout.fillWidth: true
                    Switch {
                        objectName: "useLLMSwitch"
                        text: qsTr("Use Text Formatting Model")
                        checked: m ? m.useLLMRefinement : false
                        onToggled: m.useLLMRefinement = checked
                    }
                    Banner {
                        visible: m && m.useLLMRefinement && m.llmLoadError !== ""
                        title: qsTr("Failed to load text formatting model")
                        message: m ? m.llmLoadError : ""
                        retryName: "retryLLM"
                        onRetry: m.retryLLMLoad()
                    }
                    Repeater {
                        model: m && m.isDevelopMode && m.useLLMRefinement ? m.llmRows : []
                        delegate: ModelRowView {
                            required property var modelData
                            entry: modelData
                            Layout.fillWidth: true
                            onStatusTapped: m.tapLLMStatus(entry.id)
                            onDownloadRequested: m.downloadLLMModel(entry.id)
                            onCancelRequested: m.cancelLLMDownload(entry.id)
                            onDeleteRequested: m.requestDelete(entry.id)
                            onRetryRequested: m.retryLLMDownload(entry.id)
                        }
                    }
                }
            }

            SectionHeader { text: qsTr("Text Formatting Options"); visible: m && m.options.shown }
            Card {
                visible: m && m.options.shown
                objectName: "optionsSection"
                ColumnLayout {
                    spacing: 2
                    Switch { objectName: "removeFillers"; text: qsTr("Remove Filler Words"); checked: m ? m.options.removeFillers : false
                             enabled: m ? m.options.removeFillersEnabled : false; onToggled: m.setOption("removeFillers", checked) }
                    Label { visible: m && !m.options.removeFillersEnabled; text: qsTr("Requires Text Formatting Model")
                            font.pixelSize: 11; opacity: 0.7 }
                }
                Switch { objectName: "keigo"; text: qsTr("Convert to Business Style"); checked: m ? m.options.keigo : false
                         onToggled: m.setOption("keigo", checked) }
                Switch { objectName: "translate"; text: qsTr("Translate to Other Language"); checked: m ? m.options.translate : false
                         onToggled: m.setOption("translate", checked) }
                RowLayout {
                    visible: m && m.options.translate
                    Label { text: qsTr("Target Language"); Layout.fillWidth: true }
                    ComboBox {
                        objectName: "targetLanguage"
                        model: m ? m.targetLanguageOptions : []
                        textRole: "label"
                        valueRole: "code"
                        currentIndex: m && count > 0 ? indexOfValue(m.options.targetLanguage) : -1
                        onActivated: m.setOption("targetLanguage", currentValue)
                    }
                }
                RowLayout {
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: qsTr("Edit Prompt") }
                        Label { text: qsTr("For Developers"); font.pixelSize: 11; opacity: 0.7 }
                    }
                    Button { objectName: "editPrompt"; text: qsTr("Edit"); onClicked: m.requestPromptEdit() }
                }
            }

            Card {
                Button { objectName: "addPreset"; text: "\u2605 " + qsTr("Add to Presets"); enabled: m ? m.canAddPreset : false
                         onClicked: m.addCurrentSettingsAsPreset() }
                Label { visible: m && m.presetLimitCaption !== ""; text: m ? m.presetLimitCaption : ""; font.pixelSize: 11; opacity: 0.7 }
            }
            Item { implicitHeight: 12 }
        }
    }

    ModelsAlert { objectName: "deleteModelAlert"; title: qsTr("Delete Model"); actionName: "deleteModelConfirm"
                  message: qsTr("Delete model data? This cannot be undone.")
                  shown: !!page.alerts.deleteModel; onConfirmed: m.confirmDelete(); onCancelled: m.dismissAlerts() }
    ModelsAlert { objectName: "deleteAllSpeechAlert"; title: qsTr("Delete All Speech Models?"); actionName: "deleteAllSpeechConfirm"
                  message: qsTr("All downloaded speech recognition models will be permanently deleted. The active model and models currently downloading are skipped.")
                  shown: !!page.alerts.deleteAllASR; onConfirmed: m.confirmDeleteAllASR(); onCancelled: m.dismissAlerts() }
    ModelsAlert { objectName: "deleteAllTextAlert"; title: qsTr("Delete All Text Formatting Models?"); actionName: "deleteAllTextConfirm"
                  message: qsTr("All downloaded text formatting models will be permanently deleted. The active model and models currently downloading are skipped.")
                  shown: !!page.alerts.deleteAllLLM; onConfirmed: m.confirmDeleteAllLLM(); onCancelled: m.dismissAlerts() }
    ModelsAlert { objectName: "promptEditAlert"; title: qsTr("Edit the Formatting Prompt?"); actionName: "openEditor"
                  cancelName: "promptEditCancel"
                  actionText: qsTr("Open Editor"); destructive: false
                  message: qsTr("The formatting prompt shapes how every dictation is rewritten. A careless change can make the text formatting model add, drop or reword what you said.")
                           + "\n\n" + qsTr("Keep its rules about keeping your words, names and numbers as spoken. Lines beginning with \"#\" are never sent to the model; delete the file to return to the built-in prompt.")
                  shown: !!page.alerts.promptEdit; onConfirmed: m.openPromptEditor(); onCancelled: m.dismissAlerts() }
    ModelsAlert { objectName: "modeDownloadAlert"; title: qsTr("Download Required"); actionName: "modeDownloadConfirm"
                  actionText: qsTr("Download"); destructive: false
                  message: qsTr("This mode requires downloading AI models. Do you want to download now?")
                  shown: !!page.alerts.modeDownload; onConfirmed: m.confirmModeDownload(); onCancelled: m.cancelModeDownload() }
    ModelsAlert { objectName: "memoryAlert"; title: qsTr("Insufficient Memory"); actionName: "memoryUnload"
                  actionText: qsTr("Unload"); destructive: false; message: page.alerts.memoryMessage || ""
                  shown: !!page.alerts.memory; onConfirmed: m.answerMemoryQuestion(true); onCancelled: m.answerMemoryQuestion(false) }
    ModelsAlert { objectName: "asrChangeAlert"; title: qsTr("Change Speech Model?"); actionName: "asrChangeConfirm"
                  actionText: qsTr("Change"); destructive: false; message: page.alerts.asrChangeMessage || ""
                  shown: !!page.alerts.asrChange; onConfirmed: m.confirmASRChange(); onCancelled: m.dismissAlerts() }

    ModelDiagnosticView {
        objectName: "diagnosticSheet"
        anchors.centerIn: parent
        wizard: m ? m.diagnostic : null
        shown: !!page.alerts.diagnostic
    }
}
