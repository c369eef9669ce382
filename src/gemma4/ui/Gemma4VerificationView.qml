// The Gemma 4 developer view: the session section always, text inference and speech while the
// model is loaded. A self-contained group of sections for a page's scrolling column.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Gemma4

ColumnLayout {
    id: root
    spacing: 16
    property Gemma4VerificationModel model: Gemma4VerificationModel {}
    readonly property bool loaded: model.stateKind === 3
    readonly property bool busy: model.isGenerating || model.isTranscribing

    component SectionTitle: Label { font.bold: true; Layout.topMargin: 4 }
    component Caption: Label { font.pixelSize: 11; color: palette.placeholderText }
    component Selectable: TextEdit {
        readOnly: true; selectByMouse: true; wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere; Layout.fillWidth: true
        font.pixelSize: 11; color: palette.text
    }
    // A framed editor whose text scrolls instead of being cut at the box's edge.
    component Editor: ScrollView {
        id: editor
        property alias text: area.text
        property alias editorName: area.objectName
        Layout.fillWidth: true
        clip: true
        background: Rectangle {
            radius: 4
            color: palette.base
            border.width: area.activeFocus ? 2 : 1
            border.color: area.activeFocus ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.45)
        }
        TextArea { id: area; wrapMode: TextEdit.Wrap; background: null }
    }
    component Budget: ColumnLayout {
        property real value
        signal moved(real value)
        spacing: 4
        Layout.fillWidth: true
        RowLayout {
            Caption { text: "Max New Tokens" }
            Item { Layout.fillWidth: true }
            Caption { text: Math.round(value) }
        }
        Slider { Layout.fillWidth: true; from: 16; to: 256; stepSize: 16; value: parent.value; onMoved: parent.moved(value) }
    }

    // Session
    SectionTitle { text: "Gemma 4 E4B (CoreML) \u2014 Session" }
    RowLayout {
        Layout.fillWidth: true
        Caption { text: "Status" }
        Item { Layout.fillWidth: true }
        BusyIndicator { visible: model.stateKind === 0; running: visible; implicitWidth: 16; implicitHeight: 16 }
        Label {
            objectName: "status"
            font.pixelSize: 11
            text: ["Loading...", "\u26A0 Failed", "Unloaded", "\u2714 Loaded"][model.stateKind]
            color: ["orange", "red", palette.placeholderText, "green"][model.stateKind]
        }
    }
    RowLayout {
        visible: model.stateKind === 0
        spacing: 8
        ProgressBar { from: 0; to: 1; value: model.loadProgressFraction; Layout.maximumWidth: 200 }
        Caption { text: model.stateText }
    }
    Selectable { visible: model.stateKind === 1; text: model.stateText; color: "red"; objectName: "failure" }
    Button {
        objectName: "sessionButton"
        text: model.stateKind === 0 ? "Loading..." : loaded ? "Unload Session" : "\u2B07 Initialize Gemma 4 E4B Session"
        enabled: model.stateKind !== 0
        onClicked: loaded ? model.unloadSession() : model.initializeSession()
    }
    ColumnLayout {
        spacing: 2
        Caption { text: "Cache base" }
        Selectable { text: model.cacheBasePath }
    }
    Button { id: hintToggle; checkable: true; flat: true; text: (checked ? "\u25BE " : "\u25B8 ") + "Resource layout (dev symlink hint)" }
    Selectable { visible: hintToggle.checked; text: model.resourceHint; font.family: "monospace" }

    // Text inference
    SectionTitle { visible: loaded; text: "Gemma 4 E4B (CoreML) \u2014 Text Inference" }
    ColumnLayout {
        visible: loaded
        Layout.fillWidth: true
        Caption { text: "System" }
        Editor {
            editorName: "systemEditor"; Layout.preferredHeight: 60
            text: model.system; onTextChanged: model.system = text
        }
        RowLayout {
            Caption { text: "User" }
            Item { Layout.fillWidth: true }
            Caption { text: model.userCharCount + " chars" }
        }
        Editor {
            editorName: "userEditor"; Layout.preferredHeight: 80
            text: model.user; onTextChanged: model.user = text
        }
        Budget { value: model.maxNewTokens; onMoved: (v) => model.maxNewTokens = v }
        Button {
            objectName: "generateButton"
            text: model.isGenerating ? "Generating..." : "\u2726 Generate"
            enabled: !busy && model.user.length > 0
            onClicked: model.runGenerate()
        }
        ColumnLayout {
            visible: model.output.length > 0
            spacing: 6
            Layout.fillWidth: true
            RowLayout {
                Caption { text: "Output" }
                Item { Layout.fillWidth: true }
                Caption { text: model.statsLine; font.family: "monospace" }
            }
            Rectangle {
                Layout.fillWidth: true; radius: 4; color: Qt.rgba(0, 0.6, 0, 0.06)
                implicitHeight: outputText.implicitHeight + 16
                Selectable { id: outputText; objectName: "output"; anchors.fill: parent; anchors.margins: 8; text: model.output; font.pixelSize: 13 }
            }
            Caption { text: model.outputCountText }
        }
        Selectable { visible: model.errorMessage.length > 0; text: model.errorMessage; color: "red"; objectName: "generationError" }
    }

    // Speech
    SectionTitle { visible: loaded; text: "Gemma 4 E4B (CoreML) \u2014 AST / ASR" }
    RowLayout {
        visible: loaded && !model.hasAudioPipeline
        spacing: 8
        Label { text: "\u26A0"; color: "orange" }
        Selectable { text: model.encoderWarning; color: "orange" }
    }
    ColumnLayout {
        visible: loaded && model.hasAudioPipeline
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 2
                Caption { text: "Audio File" }
                Label { objectName: "fileName"; text: model.audioFileName.length > 0 ? model.audioFileName : "Not selected"; elide: Text.ElideMiddle }
                Caption { objectName: "fileStats"; visible: model.hasSamples; text: model.audioStatsText; font.family: "monospace" }
                Caption { visible: model.isDecoding; text: "Decoding..." }
            }
            Item { Layout.fillWidth: true }
            Button { text: "Choose..."; enabled: !model.isDecoding; onClicked: model.chooseAudioFile() }
        }
        Selectable { visible: model.audioLoadError.length > 0; text: model.audioLoadError; color: "red"; objectName: "decodeError" }
        ColumnLayout {
            visible: model.hasSamples
            Layout.fillWidth: true
            RowLayout {
                Caption { text: "Mode" }
                Repeater {
                    model: [["ast", "AST (Translate)"], ["asr", "ASR (Transcribe)"]]
                    RadioButton { text: modelData[1]; checked: root.model.audioMode === modelData[0]; onClicked: root.model.audioMode = modelData[0] }
                }
            }
            RowLayout {
                Caption { text: root.model.audioMode === "asr" ? "Language" : "Translate to" }
                ComboBox {
                    readonly property var options: root.model.audioMode === "asr"
                        ? [["ja", "日本語"], ["en", "English"], ["auto", "Auto"]]
                        : [["en", "\u2192 English"], ["ja", "\u2192 日本語"], ["ko", "\u2192 한국어"], ["fr", "\u2192 Français"], ["zh", "\u2192 中文"]]
                    readonly property string current: root.model.audioMode === "asr" ? root.model.asrLanguage : root.model.astTargetLanguage
                    model: options.map(o => o[1])
                    currentIndex: options.findIndex(o => o[0] === current)
                    onActivated: (i) => {
                        if (root.model.audioMode === "asr") root.model.asrLanguage = options[i][0]
                        else root.model.astTargetLanguage = options[i][0]
                    }
                }
            }
            Button { id: instructionToggle; checkable: true; flat: true; text: (checked ? "\u25BE " : "\u25B8 ") + "Instruction (custom override)" }
            ColumnLayout {
                visible: instructionToggle.checked
                Layout.fillWidth: true
                Switch { text: "Use custom instruction"; checked: root.model.useCustomInstruction; onToggled: root.model.useCustomInstruction = checked }
                Editor {
                    editorName: "instructionEditor"; visible: root.model.useCustomInstruction; Layout.preferredHeight: 80
                    text: root.model.customInstruction; onTextChanged: root.model.customInstruction = text
                }
                Rectangle {
                    visible: !root.model.useCustomInstruction
                    Layout.fillWidth: true; radius: 4; color: Qt.rgba(0.5, 0.5, 0.5, 0.06)
                    implicitHeight: builtIn.implicitHeight + 16
                    Selectable { id: builtIn; anchors.fill: parent; anchors.margins: 8; text: root.model.builtInInstructionText }
                }
            }
            Budget { value: root.model.asrMaxNewTokens; onMoved: (v) => root.model.asrMaxNewTokens = v }
            Button {
                objectName: "runButton"
                readonly property bool asr: root.model.audioMode === "asr"
                text: root.model.isTranscribing ? (asr ? "Transcribing..." : "Translating...") : (asr ? "\u25C9 Transcribe" : "\u21C4 Translate")
                enabled: !busy && root.model.hasSamples
                onClicked: root.model.runTranscription()
            }
        }
        ColumnLayout {
            visible: model.asrOutput.length > 0
            spacing: 6
            Layout.fillWidth: true
            RowLayout {
                Caption { text: root.model.audioMode === "asr" ? "Transcription" : "Translation" }
                Item { Layout.fillWidth: true }
                Caption { text: root.model.asrStatsLine; font.family: "monospace" }
            }
            Rectangle {
                Layout.fillWidth: true; radius: 4
                color: root.model.audioMode === "asr" ? Qt.rgba(0, 0, 1, 0.06) : Qt.rgba(0.5, 0, 0.5, 0.06)
                implicitHeight: asrText.implicitHeight + 16
                Selectable { id: asrText; objectName: "asrOutput"; anchors.fill: parent; anchors.margins: 8; text: root.model.asrOutput; font.pixelSize: 13 }
            }
        }
        Selectable { visible: model.asrErrorMessage.length > 0; text: model.asrErrorMessage; color: "red"; objectName: "asrError" }
    }
}
