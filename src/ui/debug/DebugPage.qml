import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui
import Parlwise.Gemma4

// The developer page: switches, the language-model benchmark, the two 46-language self-tests
// and the business-style check.
ScrollView {
    id: page
    property DebugPageModel pageModel
    readonly property var m: pageModel
    contentWidth: availableWidth
    clip: true

    component Caption: Label { font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
    component SmallCaption: Label { font.pixelSize: 10; opacity: 0.55 }
    component Value: RowLayout {
        property string label
        property string value
        property color valueColor: palette.text
        property bool mono: false
        property string valueName: ""
        Label { text: parent.label; Layout.fillWidth: true }
        Label { objectName: parent.valueName; text: parent.value; color: parent.valueColor; opacity: 0.85
                font.family: parent.mono ? "monospace" : Qt.application.font.family; elide: Text.ElideMiddle
                Layout.maximumWidth: 360 }
    }
    component Mark: Label {
        property bool ok
        text: ok ? "✓" : "✗"
        color: ok ? "green" : "red"
        font.pixelSize: 10
    }
    component Progress: ColumnLayout {
        property int index
        property int total
        property string caption
        property string captionName
        Layout.fillWidth: true
        ProgressBar { from: 0; to: Math.max(1, parent.total); value: parent.index; Layout.fillWidth: true }
        Caption { objectName: parent.captionName; text: parent.caption }
    }
    component Disclosure: ColumnLayout {
        id: disclosure
        property bool expanded: false
        property alias header: headerRow.data
        default property alias content: body.data
        property string rowName
        Layout.fillWidth: true
        spacing: 4
        ItemDelegate {
            objectName: disclosure.rowName
            Layout.fillWidth: true
            padding: 2
            onClicked: disclosure.expanded = !disclosure.expanded
            contentItem: RowLayout {
                spacing: 6
                Label { text: disclosure.expanded ? "▾" : "▸"; opacity: 0.6 }
                RowLayout { id: headerRow; spacing: 6; Layout.fillWidth: true }
            }
        }
        ColumnLayout { id: body; visible: disclosure.expanded; spacing: 4; Layout.leftMargin: 18; Layout.fillWidth: true }
    }
    // The text item itself is what the layout sizes: its wrapped height follows the width the
    // layout gives it, which a box around an anchored text never learnt.
    component TextBox: TextEdit {
        property color tint
        property alias textName: box.objectName
        id: box
        Layout.fillWidth: true
        readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
        font.pixelSize: 11; color: palette.text
        leftPadding: 6; rightPadding: 6; topPadding: 6; bottomPadding: 6
        Rectangle { anchors.fill: parent; z: -1; radius: 4; color: box.tint }
    }
    // A copy mark the bundled fonts draw.
    readonly property string copyGlyph: "\u2750"

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        visible: page.pageModel !== null
        Item { height: 2 }

        FormSection {
            title: qsTr("Setup")
            Button { objectName: "rerunOnboarding"; text: qsTr("Re-run Onboarding"); onClicked: page.m.restartOnboarding() }
        }

        FormSection {
            title: qsTr("Archived Models")
            RowLayout {
                Label { text: qsTr("Show archived LLM models in selector"); Layout.fillWidth: true }
                Switch { objectName: "showArchived"; checked: page.m && page.m.showArchivedModels
                         onToggled: page.m.showArchivedModels = checked }
            }
            Caption { objectName: "archivedCaption"; text: page.m ? page.m.archivedModelsCaption : "" }
        }

        FormSection {
            title: qsTr("Speculative Decoding (Experimental)")
            RowLayout {
                Label { text: qsTr("Enable Speculative Decoding for Qwen3.5-9B"); Layout.fillWidth: true }
                Switch { objectName: "speculativeDecoding"; checked: page.m && page.m.useSpeculativeDecoding
                         onToggled: page.m.useSpeculativeDecoding = checked }
            }
            Caption { text: "Loads the small draft model Qwen3.5-2B beside the Qwen3.5-9B target; the draft proposes tokens that the target verifies in one pass. The acceptance rate is logged after each refinement under [SpecDec]. Load the model again after switching this on." }
        }

        FormSection {
            objectName: "benchmarkSection"
            title: qsTr("LLM Benchmark")
            Value { label: qsTr("Loaded Model"); valueName: "benchmarkModel"; value: page.m ? page.m.loadedModelText : "" }
            RowLayout {
                Label { text: qsTr("Preset"); Layout.fillWidth: true }
                ComboBox {
                    id: presetPicker
                    objectName: "presetPicker"
                    implicitWidth: 240
                    textRole: "name"
                    model: {
                        const rows = []
                        if (page.m) for (let i = 0; i < page.m.presetNames.length; ++i) rows.push({ name: page.m.presetNames[i], tag: i })
                        rows.push({ name: qsTr("Custom"), tag: -1 })
                        return rows
                    }
                    readonly property int selectedRow: page.m ? (page.m.selectedPreset < 0 ? model.length - 1 : page.m.selectedPreset) : 0
                    currentIndex: selectedRow
                    // A choice sets the index itself; the binding comes back so that an edit can show "Custom".
                    onActivated: (index) => {
                        page.m.selectedPreset = model[index].tag
                        currentIndex = Qt.binding(() => selectedRow)
                    }
                }
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                RowLayout {
                    Caption { text: qsTr("Test Input"); Layout.fillWidth: true }
                    Caption { objectName: "testInputCount"; text: page.m ? page.m.testInputCountText : ""; Layout.fillWidth: false }
                }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 80
                    background: Rectangle { radius: 4; color: palette.base; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                    TextArea {
                        objectName: "testInput"
                        wrapMode: TextEdit.Wrap
                        text: page.m ? page.m.testInput : ""
                        onTextChanged: if (page.m && text !== page.m.testInput) page.m.testInput = text
                    }
                }
            }
            Value { label: qsTr("Active Options"); valueName: "activeOptions"; value: page.m ? page.m.activeOptions : "" }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                RowLayout {
                    Caption { text: qsTr("Hint Words (comma-separated)"); Layout.fillWidth: true }
                    Caption { objectName: "hintWordCount"; text: page.m ? page.m.hintWordCountText : ""; Layout.fillWidth: false }
                }
                TextField {
                    objectName: "hintWords"
                    Layout.fillWidth: true
                    font.pixelSize: 11
                    placeholderText: "e.g. Qwen3, Qwen3.5, Parlwise"
                    text: page.m ? page.m.hintWords : ""
                    onTextChanged: if (page.m && text !== page.m.hintWords) page.m.hintWords = text
                }
            }
            Button {
                objectName: "runBenchmark"
                enabled: page.m && !page.m.isRunning && page.m.hasModel
                onClicked: page.m.runBenchmark()
                contentItem: RowLayout {
                    BusyIndicator { visible: page.m && page.m.isRunning; running: visible; implicitWidth: 16; implicitHeight: 16 }
                    Label { text: page.m && page.m.isRunning ? qsTr("Running...") : qsTr("Run Benchmark") }
                }
            }
            Repeater {
                model: page.m ? page.m.benchmarkRows : []
                delegate: ColumnLayout {
                    objectName: "benchmarkRow" + index
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.topMargin: 4; Layout.bottomMargin: 4
                    spacing: 6
                    RowLayout {
                        Label { text: modelData.modelLabel; font.weight: Font.DemiBold; Layout.fillWidth: true }
                        SmallCaption { text: modelData.time }
                    }
                    GridLayout {
                        columns: 4; columnSpacing: 16; rowSpacing: 2
                        Label { text: qsTr("Prompt"); opacity: 0.7 }
                        Label { text: modelData.promptTokens; font.family: "monospace" }
                        Label { text: modelData.promptRate; font.family: "monospace" }
                        Label { text: modelData.promptTime; font.family: "monospace"; opacity: 0.55 }
                        Label { text: qsTr("Generate"); opacity: 0.7 }
                        Label { text: modelData.generationTokens; font.family: "monospace" }
                        Label { text: modelData.generateRate; font.family: "monospace"; font.weight: Font.DemiBold }
                        Label { text: modelData.generateTime; font.family: "monospace"; opacity: 0.55 }
                        Label { text: qsTr("Total"); opacity: 0.7 }
                        Label { text: "—"; opacity: 0.55 }
                        Label { text: "—"; opacity: 0.55 }
                        Label { text: modelData.processingTime; font.family: "monospace" }
                        Label { visible: modelData.stopReason !== ""; text: qsTr("Stop"); opacity: 0.7 }
                        Label { objectName: "stopReason"; visible: modelData.stopReason !== ""; text: modelData.stopReason
                                opacity: 0.55; Layout.columnSpan: 3 }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                    Caption { text: qsTr("Wall-clock phase (ms)") }
                    GridLayout {
                        columns: 2; columnSpacing: 16; rowSpacing: 2
                        Label { text: "promptBuild"; opacity: 0.7 }
                        Label { text: modelData.promptBuild; font.family: "monospace" }
                        Label { text: "sessionCreate"; opacity: 0.7 }
                        Label { text: modelData.sessionCreate; font.family: "monospace" }
                        Label { text: "firstToken"; opacity: 0.7 }
                        Label { text: modelData.firstToken; font.family: "monospace"; font.weight: Font.DemiBold }
                        Label { text: "streamLoop"; opacity: 0.7 }
                        Label { text: modelData.streamLoop; font.family: "monospace"; font.weight: Font.DemiBold }
                        Label { text: "postProcess"; opacity: 0.7 }
                        Label { text: modelData.postProcess; font.family: "monospace" }
                    }
                    SmallCaption { text: modelData.options }
                    Label { objectName: "benchmarkOutput"; text: modelData.output; font.pixelSize: 11; opacity: 0.7
                            maximumLineCount: 10; elide: Text.ElideRight; wrapMode: Text.Wrap; Layout.fillWidth: true }
                    SmallCaption { objectName: "lengthChange"; text: modelData.lengthChange }
                    Button { objectName: "copyBenchmark" + index; text: page.copyGlyph + " " + qsTr("Copy for Analysis"); flat: true
                             font.pixelSize: 11; onClicked: page.m.copyBenchmarkReport(index) }
                }
            }
            RowLayout {
                visible: page.m && page.m.benchmarkRows.length > 0
                Button { objectName: "copyAllBenchmarks"; text: qsTr("Copy All"); flat: true; onClicked: page.m.copyAllBenchmarkReports() }
                Item { Layout.fillWidth: true }
                Button { objectName: "clearBenchmarks"; text: qsTr("Clear Results"); flat: true; palette.buttonText: "red"
                         onClicked: page.m.clearBenchmarkResults() }
            }
        }

        FormSection {
            objectName: "multilingualSection"
            title: qsTr("Multilingual Test (46 languages)")
            Value { label: qsTr("Target"); valueName: "multilingualTarget"; value: page.m ? page.m.loadedModelText : "" }
            Progress {
                visible: page.m && page.m.multilingualRunning
                index: page.m ? page.m.multilingualProgressIndex : 0
                total: page.m ? page.m.multilingualProgressTotal : 0
                captionName: "multilingualProgress"
                caption: index + " / " + total + qsTr(" tested")
            }
            Button { objectName: "runMultilingual"; visible: page.m && !page.m.multilingualRunning
                     text: qsTr("Run All 46 Language Tests"); enabled: page.m && page.m.hasModel
                     onClicked: page.m.runMultilingualTest() }
            ColumnLayout {
                visible: page.m && page.m.multilingualRows.length > 0
                Layout.fillWidth: true
                Value { label: qsTr("Pass Rate"); valueName: "multilingualPassRate"; mono: true
                        value: page.m ? page.m.multilingualPassRate.text : ""
                        valueColor: page.m && page.m.multilingualPassRate.color !== "" ? page.m.multilingualPassRate.color : palette.text }
                Repeater {
                    model: page.m ? page.m.multilingualRows : []
                    delegate: Disclosure {
                        required property var modelData
                        required property int index
                        rowName: "multilingualRow_" + modelData.langCode
                        header: [
                            Label { text: modelData.mark },
                            Label { text: modelData.langCode; font.family: "monospace"; Layout.preferredWidth: 60 },
                            Label { text: modelData.langName; opacity: 0.7; Layout.fillWidth: true },
                            SmallCaption { text: modelData.time; font.family: "monospace" }
                        ]
                        Label { text: qsTr("Input: ") + modelData.input; font.pixelSize: 11; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Label { text: qsTr("Output: ") + modelData.output; font.pixelSize: 11; opacity: 0.7; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        RowLayout {
                            spacing: 12
                            SmallCaption { text: qsTr("NL detected: ") + modelData.detected }
                            RowLayout { SmallCaption { text: qsTr("lang match: ") } Mark { ok: modelData.languageMatch } }
                            RowLayout { SmallCaption { text: qsTr("script match: ") } Mark { ok: modelData.scriptMatch } }
                        }
                        Label { visible: modelData.error !== ""; text: qsTr("Error: ") + modelData.error; color: "red"; font.pixelSize: 10 }
                    }
                }
                Button { objectName: "clearMultilingual"; text: qsTr("Clear Multilingual Results"); palette.buttonText: "red"
                         onClicked: page.m.clearMultilingualResults() }
            }
        }

        FormSection {
            objectName: "asrSection"
            title: qsTr("ASR Multilingual Test (46 languages)")
            Value { label: qsTr("ASR Engine"); valueName: "asrEngine"; value: page.m ? page.m.asrEngineLabel : "" }
            Value { label: qsTr("TTS Model"); valueName: "ttsModel"; mono: true; value: page.m ? page.m.ttsModel : "" }
            Value { label: qsTr("Sample WAVs"); valueName: "sampleCount"; mono: true
                    value: page.m ? page.m.sampleCount + " / 46" + qsTr(" generated") : ""
                    valueColor: page.m && page.m.sampleCount === 46 ? "green" : palette.text }
            Progress {
                visible: page.m && page.m.asrPhase !== 0
                index: page.m ? page.m.asrProgressIndex : 0
                total: page.m ? page.m.asrProgressTotal : 0
                captionName: "asrProgress"
                caption: (page.m && page.m.asrPhase === 1 ? qsTr("Generating ") : qsTr("Testing ")) + index + " / " + total
                         + (page.m && page.m.asrPhase === 1 ? " (TTS)" : " (ASR)")
            }
            ColumnLayout {
                visible: page.m && page.m.asrPhase === 0
                RowLayout {
                    Button { objectName: "generateMissing"; text: qsTr("Generate Missing Samples"); onClicked: page.m.generateSamples(false) }
                    Button { objectName: "regenerateAll"; text: qsTr("Regenerate All"); palette.buttonText: "orange"
                             onClicked: page.m.generateSamples(true) }
                }
                Button { objectName: "runASRTests"; text: qsTr("Run All 46 ASR Tests"); enabled: page.m && page.m.canRunASRTests
                         onClicked: page.m.runASRTests() }
            }
            Caption { objectName: "asrStatus"; visible: text !== ""; text: page.m ? page.m.asrStatusMessage : "" }
            ColumnLayout {
                visible: page.m && page.m.asrRows.length > 0
                Layout.fillWidth: true
                Value { label: qsTr("Pass Rate"); valueName: "asrPassRate"; mono: true
                        value: page.m ? page.m.asrPassRate.text : ""
                        valueColor: page.m && page.m.asrPassRate.color !== "" ? page.m.asrPassRate.color : palette.text }
                Repeater {
                    model: page.m ? page.m.asrRows : []
                    delegate: Disclosure {
                        required property var modelData
                        rowName: "asrRow_" + modelData.langCode
                        header: [
                            Label { text: modelData.mark },
                            Label { text: modelData.langCode; font.family: "monospace"; Layout.preferredWidth: 60 },
                            Label { text: modelData.langName; opacity: 0.7; Layout.fillWidth: true },
                            SmallCaption { visible: modelData.wavExists; text: modelData.time; font.family: "monospace" }
                        ]
                        Label { text: qsTr("Expected: ") + modelData.expected; font.pixelSize: 11; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        Label { text: qsTr("Transcribed: ") + modelData.transcribed; font.pixelSize: 11; opacity: 0.7; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        RowLayout {
                            spacing: 12
                            RowLayout { SmallCaption { text: qsTr("WAV: ") }
                                        Label { text: modelData.wavExists ? "✓" : qsTr("missing"); color: modelData.wavExists ? "green" : "orange"; font.pixelSize: 10 } }
                            SmallCaption { text: qsTr("NL detected: ") + modelData.detected }
                            RowLayout { SmallCaption { text: qsTr("lang match: ") } Mark { ok: modelData.languageMatch } }
                            RowLayout { SmallCaption { text: qsTr("script match: ") } Mark { ok: modelData.scriptMatch } }
                        }
                        Label { visible: modelData.error !== ""; text: qsTr("Error: ") + modelData.error; color: "red"; font.pixelSize: 10 }
                    }
                }
                Button { objectName: "clearASR"; text: qsTr("Clear ASR Results"); palette.buttonText: "red"; onClicked: page.m.clearASRResults() }
            }
            Button { objectName: "revealSamples"; text: qsTr("Reveal Samples Folder in Finder"); font.pixelSize: 11; flat: true
                     onClicked: page.m.revealSamplesFolder() }
        }

        FormSection {
            objectName: "keigoSection"
            title: qsTr("Business Style (Keigo) Verification")
            Value { label: qsTr("Loaded Model"); valueName: "keigoModel"; value: page.m ? page.m.loadedModelText : "" }
            SmallCaption { text: "Run 3 casual Japanese samples through the LLM with `convertToKeigo: true` forced. Verify that casual end particles, dialects, and fillers are properly converted to business style (です・ます調)."
                           textFormat: Text.PlainText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            Button {
                objectName: "runKeigo"
                enabled: page.m && !page.m.isKeigoVerifying && page.m.hasModel
                onClicked: page.m.runKeigoVerification()
                contentItem: RowLayout {
                    BusyIndicator { visible: page.m && page.m.isKeigoVerifying; running: visible; implicitWidth: 16; implicitHeight: 16 }
                    Label { text: page.m && page.m.isKeigoVerifying ? qsTr("Verifying...") : qsTr("Run Keigo Verification") }
                }
            }
            ColumnLayout {
                visible: page.m && page.m.keigoRows.length > 0
                Layout.fillWidth: true
                Value { label: qsTr("Pass Rate"); valueName: "keigoPassRate"; mono: true
                        value: page.m ? page.m.keigoPassRate.text : ""
                        valueColor: page.m && page.m.keigoPassRate.color !== "" ? page.m.keigoPassRate.color : palette.text }
                Repeater {
                    model: page.m ? page.m.keigoRows : []
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        objectName: "keigoRow" + index
                        Layout.fillWidth: true
                        Layout.topMargin: 4; Layout.bottomMargin: 4
                        spacing: 6
                        RowLayout {
                            Label { text: modelData.label; font.weight: Font.DemiBold; Layout.fillWidth: true }
                            SmallCaption { text: modelData.duration; font.family: "monospace" }
                        }
                        Label { visible: modelData.isError; text: modelData.error; color: "red"; font.pixelSize: 11 }
                        ColumnLayout {
                            visible: !modelData.isError
                            Layout.fillWidth: true
                            SmallCaption { text: qsTr("Before") }
                            TextBox { text: modelData.input; tint: Qt.rgba(0.5, 0.5, 0.5, 0.1); textName: "keigoInput" }
                            SmallCaption { text: qsTr("After") }
                            TextBox { text: modelData.output; tint: Qt.rgba(0, 0.6, 0, 0.08); textName: "keigoOutput" }
                            Flow {
                                Layout.fillWidth: true
                                Layout.topMargin: 2
                                spacing: 8
                                Repeater {
                                    model: modelData.indicators
                                    delegate: Row {
                                        required property var modelData
                                        spacing: 2
                                        Label { text: modelData.passed ? "✓" : "✗"; color: modelData.passed ? "green" : "red"; font.pixelSize: 10 }
                                        Label { text: modelData.name; opacity: 0.7; font.pixelSize: 10 }
                                    }
                                }
                            }
                            Button { objectName: "copyKeigo" + index; text: page.copyGlyph + " " + qsTr("Copy for Analysis"); flat: true; font.pixelSize: 11
                                     onClicked: page.m.copyKeigoResult(index) }
                        }
                    }
                }
                RowLayout {
                    Button { objectName: "copyAllKeigo"; text: page.copyGlyph + " " + qsTr("Copy All"); flat: true; font.pixelSize: 11
                             onClicked: page.m.copyAllKeigoResults() }
                    Item { Layout.fillWidth: true }
                    Button { objectName: "clearKeigo"; text: qsTr("Clear Keigo Results"); flat: true; palette.buttonText: "red"
                             onClicked: page.m.clearKeigoResults() }
                }
            }
        }

        // Inside the page's margins like every other section.
        FormSection {
            Gemma4VerificationView { objectName: "gemma4Verification"; Layout.fillWidth: true }
        }
        Item { height: 8 }
    }
}
