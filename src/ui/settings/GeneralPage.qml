import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// Icons, microphone, overlay, clipboard, recording sounds, history retention and privacy.
ScrollView {
    id: page
    property GeneralPageModel pageModel
    readonly property var s: pageModel ? pageModel.settings : null
    contentWidth: availableWidth
    clip: true

    component ToggleRow: RowLayout {
        id: row
        property string label
        property bool checked
        signal toggled(bool on)
        Layout.fillWidth: true
        Label { text: row.label; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        Switch { objectName: row.objectName + "Switch"; checked: row.checked; onToggled: row.toggled(checked) }
    }
    component SoundRow: RowLayout {
        id: soundRow
        property string label
        property string value
        signal chosen(string name)
        signal preview()
        Layout.fillWidth: true
        Label { text: soundRow.label; Layout.fillWidth: true }
        ComboBox {
            objectName: soundRow.objectName + "Picker"
            // The row's value is read through the same list the menu shows, so both change together.
            readonly property var names: [""].concat(page.pageModel ? page.pageModel.soundNames : [])
            model: names.map(n => n === "" ? qsTr("None") : n)
            currentIndex: names.indexOf(soundRow.value)
            onActivated: index => soundRow.chosen(names[index])
            Layout.preferredWidth: 160
        }
        ToolButton { objectName: soundRow.objectName + "Preview"; visible: soundRow.value !== ""; text: "\u25B6"
                     flat: true; onClicked: soundRow.preview() }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        visible: page.s !== null
        Item { height: 2 }

        FormSection {
            title: qsTr("Appearance")
            ToggleRow { objectName: "showDockIcon"; label: qsTr("Show Dock icon"); checked: page.s && page.s.showDockIcon
                        onToggled: on => page.s.showDockIcon = on }
            ToggleRow { objectName: "showMenuBarIcon"; label: qsTr("Show menu bar icon"); checked: page.s && page.s.showMenuBarIcon
                        onToggled: on => page.s.showMenuBarIcon = on }
            Label {
                objectName: "iconsHiddenWarning"
                visible: page.s && !page.s.showDockIcon && !page.s.showMenuBarIcon
                text: "\u26A0 " + qsTr("Both icons are hidden. Use the global hotkey to access Parlwise.")
                color: "orange"; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }

        FormSection {
            title: qsTr("Input")
            RowLayout {
                spacing: 8
                Label { text: qsTr("Microphone") }
                // A long device name gives way to the button instead of running under it.
                Label { objectName: "microphoneName"; opacity: 0.7; Layout.fillWidth: true; horizontalAlignment: Text.AlignRight
                        elide: Text.ElideMiddle
                        text: page.pageModel && page.pageModel.currentMicrophoneName !== "" ? page.pageModel.currentMicrophoneName
                                                                                              : qsTr("No microphone detected") }
                Button { objectName: "openSoundSettings"; text: qsTr("System Settings"); onClicked: page.pageModel.openSoundSettings() }
            }
            Label { objectName: "soundSettingsMessage"; visible: text !== ""; text: page.pageModel ? page.pageModel.soundSettingsMessage : ""
                    font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true }
        }

        FormSection {
            title: qsTr("Output")
            ToggleRow { objectName: "showFloatingBar"; label: qsTr("Show Floating Bar while Recording"); checked: page.s && page.s.showFloatingBar
                        onToggled: on => page.s.showFloatingBar = on }
            RowLayout {
                visible: page.s && page.s.showFloatingBar
                Label { text: qsTr("Display on"); Layout.fillWidth: true }
                ComboBox {
                    id: screenPicker
                    objectName: "screenPicker"
                    readonly property var choices: [{ identifier: "auto", name: qsTr("Cursor Screen (Auto)") }].concat(page.pageModel ? page.pageModel.screens : [])
                    model: choices.map(c => c.name)
                    currentIndex: { for (let i = 0; i < choices.length; ++i) if (page.s && choices[i].identifier === page.s.floatingBarScreen) return i; return -1 }
                    onActivated: index => page.s.floatingBarScreen = choices[index].identifier
                    Layout.preferredWidth: 220
                }
            }
            ToggleRow { objectName: "copyToClipboard"; label: qsTr("Copy transcription result to clipboard"); checked: page.s && page.s.copyToClipboard
                        onToggled: on => page.s.copyToClipboard = on }
        }

        FormSection {
            title: qsTr("Sound")
            ToggleRow { objectName: "playSoundFeedback"; label: qsTr("Play sound on recording start/stop"); checked: page.s && page.s.playSoundFeedback
                        onToggled: on => page.s.playSoundFeedback = on }
            SoundRow { objectName: "startSound"; visible: page.s && page.s.playSoundFeedback; label: qsTr("Start sound")
                       value: page.s ? page.s.startSoundName : ""; onChosen: name => page.s.startSoundName = name
                       onPreview: page.pageModel.previewSound(page.s.startSoundName) }
            SoundRow { objectName: "stopSound"; visible: page.s && page.s.playSoundFeedback; label: qsTr("End sound")
                       value: page.s ? page.s.stopSoundName : ""; onChosen: name => page.s.stopSoundName = name
                       onPreview: page.pageModel.previewSound(page.s.stopSoundName) }
        }

        FormSection {
            title: qsTr("History")
            RowLayout {
                Label { text: qsTr("Auto-delete after"); Layout.fillWidth: true }
                ComboBox {
                    objectName: "retentionPicker"
                    readonly property var choices: page.pageModel ? page.pageModel.retentionChoices : []
                    model: choices.map(c => c.label)
                    currentIndex: { for (let i = 0; i < choices.length; ++i) if (page.s && choices[i].days === page.s.historyRetentionDays) return i; return -1 }
                    onActivated: index => page.s.historyRetentionDays = choices[index].days
                    Layout.preferredWidth: 160
                }
            }
        }

        FormSection {
            title: qsTr("Privacy")
            ToggleRow { objectName: "analyticsEnabled"; label: qsTr("Send usage statistics and crash reports"); checked: page.s && page.s.analyticsEnabled
                        onToggled: on => page.s.analyticsEnabled = on }
            Label {
                text: qsTr("Voice recordings, transcribed text, and dictionary entries are never sent. Only anonymous statistics (feature usage, recording duration, selected model) and crash reports are sent to help improve Parlwise.")
                font.pixelSize: 11; opacity: 0.7; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
        Item { height: 8 }
    }
}
