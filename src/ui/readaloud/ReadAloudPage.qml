import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Read a typed or pasted text aloud with the local Qwen3-TTS model, hear it and save it.
ScrollView {
    id: page
    property TTSQwen3LocalSectionModel pageModel
    readonly property string navigationTitle: qsTr("Read Aloud")
    contentWidth: availableWidth
    clip: true
    onPageModelChanged: if (pageModel) pageModel.appear()

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        visible: page.pageModel !== null
        Item { height: 2 }

        FormSection {
            RowLayout {
                spacing: 10
                Layout.alignment: Qt.AlignTop
                SymbolIcon { symbol: "sparkles"; color: "purple"; font.pixelSize: 18; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 4
                    Label { text: qsTr("Local voice engine"); font.weight: Font.DemiBold; font.pixelSize: 14 }
                    Label { text: "Qwen3-TTS 1.7B · CustomVoice"; font.pixelSize: 11; opacity: 0.7 }
                    TextEdit {
                        objectName: "headerFailure"
                        visible: text !== ""
                        text: page.pageModel ? page.pageModel.engineFailureMessage : ""
                        readOnly: true; selectByMouse: true; color: "#d12f2f"; font.pixelSize: 10
                    }
                }
            }
        }

        FormSection {
            title: qsTr("Text")
            ScrollView {
                Layout.fillWidth: true
                Layout.minimumHeight: 140
                background: Rectangle { color: palette.base; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.35); radius: 4 }
                TextArea {
                    objectName: "inputText"
                    text: page.pageModel ? page.pageModel.inputText : ""
                    wrapMode: TextEdit.Wrap
                    onTextChanged: if (page.pageModel && page.pageModel.inputText !== text) page.pageModel.inputText = text
                }
            }
            Label {
                objectName: "charCount"
                text: page.pageModel ? page.pageModel.charCountText : ""
                font.pixelSize: 10
                opacity: 0.7
            }
        }

        FormSection {
            title: qsTr("Voice")
            ComboBox {
                objectName: "voicePicker"
                model: page.pageModel ? page.pageModel.voiceLabels : []
                currentIndex: page.pageModel ? page.pageModel.selectedVoice : 0
                onActivated: index => page.pageModel.selectedVoice = index
                Layout.preferredWidth: 240
            }
        }

        FormSection {
            title: qsTr("Model")
            RowLayout {
                spacing: 0
                Layout.fillWidth: true
                ModelRowView {
                    objectName: "modelRow"
                    Layout.fillWidth: true
                    entry: page.pageModel ? page.pageModel.modelRow : ({})
                    onStatusTapped: page.pageModel.tapStatusIcon()
                    onDownloadRequested: page.pageModel.downloadModel()
                    onCancelRequested: page.pageModel.cancelDownload()
                    onLoadRequested: page.pageModel.loadModel()
                }
            }
            RowLayout {
                visible: page.pageModel !== null && page.pageModel.engineFailureMessage !== ""
                spacing: 6
                Layout.fillWidth: true
                SymbolIcon { symbol: "xmark.octagon.fill"; color: "#d12f2f" }
                TextEdit {
                    objectName: "rowFailure"
                    text: page.pageModel ? page.pageModel.engineFailureMessage : ""
                    readOnly: true; selectByMouse: true; color: "#d12f2f"; font.pixelSize: 11
                    wrapMode: TextEdit.Wrap
                    Layout.fillWidth: true
                }
                Button { objectName: "retryLoad"; text: qsTr("Retry"); font.pixelSize: 11; onClicked: page.pageModel.loadModel() }
            }
        }

        TTSPlaybackControlsSection {
            objectName: "playbackSection"
            controls: page.pageModel ? page.pageModel.playbackControls : ({})
            speedLabels: page.pageModel ? page.pageModel.speedLabels : []
            speedIndex: page.pageModel ? page.pageModel.speedIndex : -1
            onPlayRequested: page.pageModel.playCached()
            onPauseOrResumeRequested: page.pageModel.pauseOrResume()
            onStopRequested: page.pageModel.stopPlayback()
            onSynthesizeRequested: page.pageModel.synthesizeOrCancel()
            onSpeedChosen: index => page.pageModel.speedIndex = index
        }

        TTSDownloadControlsSection {
            objectName: "downloadSection"
            model: page.pageModel ? page.pageModel.downloads : null
        }

        TTSErrorSection {
            objectName: "errorSection"
            message: page.pageModel ? page.pageModel.errorMessage : ""
        }

        CloudAPIKeySection {
            objectName: "cloudAPIKeySection"
            keyModel: page.pageModel ? page.pageModel.cloudAPIKey : null
        }
        Item { height: 10 }
    }
}
