import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// "Playback": play the last synthesis, pause or resume, stop, synthesize or cancel, and the speed.
FormSection {
    id: section
    property var controls: ({})
    property var speedLabels: []
    property int speedIndex: -1
    property string footnote: ""
    signal playRequested()
    signal pauseOrResumeRequested()
    signal stopRequested()
    signal synthesizeRequested()
    signal speedChosen(int index)
    title: qsTr("Playback")

    component SymbolButton: Button {
        property string symbol
        property string title
        contentItem: RowLayout {
            spacing: 4
            SymbolIcon { symbol: parent.parent.symbol; visible: symbol !== ""; opacity: parent.parent.enabled ? 1 : 0.4 }
            Label { text: parent.parent.title; opacity: parent.parent.enabled ? 1 : 0.4 }
        }
    }

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        SymbolButton {
            objectName: "playButton"; symbol: "play.fill"; title: qsTr("Play")
            enabled: !!section.controls.playEnabled
            onClicked: section.playRequested()
        }
        SymbolButton {
            objectName: "pauseButton"; title: section.controls.middleTitle || qsTr("Pause")
            symbol: section.controls.middleTitle === qsTr("Resume") ? "play.fill" : "pause.fill"
            enabled: !!section.controls.middleEnabled
            onClicked: section.pauseOrResumeRequested()
        }
        SymbolButton {
            objectName: "stopButton"; symbol: "stop.fill"; title: qsTr("Stop")
            enabled: !!section.controls.stopEnabled
            onClicked: section.stopRequested()
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "synthesizeButton"
            enabled: !!section.controls.synthesizeEnabled
            onClicked: section.synthesizeRequested()
            contentItem: RowLayout {
                spacing: 6
                BusyIndicator { visible: !!section.controls.synthesizeShowsSpinner; running: visible
                                Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                SymbolIcon { symbol: section.controls.synthesizeSymbol || ""; visible: symbol !== "" }
                Label { objectName: "synthesizeLabel"; text: section.controls.synthesizeTitle || "" }
            }
        }
    }
    RowLayout {
        spacing: 8
        Label { text: qsTr("Speed"); font.pixelSize: 11; opacity: 0.7 }
        TabBar {
            objectName: "speedPicker"
            currentIndex: section.speedIndex
            Repeater {
                model: section.speedLabels
                TabButton {
                    required property string modelData
                    required property int index
                    objectName: "speed_" + index
                    text: modelData
                    font.pixelSize: 11
                    width: implicitWidth
                    checked: index === section.speedIndex
                    onClicked: section.speedChosen(index)
                }
            }
        }
    }
    Label {
        visible: section.footnote !== ""
        text: section.footnote
        font.pixelSize: 10
        opacity: 0.7
    }
}
