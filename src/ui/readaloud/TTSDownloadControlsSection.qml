import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// "Last synthesis": the speech's length and its WAV and MP4 saves; absent without a synthesis.
FormSection {
    id: section
    property var model: null
    visible: !!model && model.visible
    title: qsTr("Last synthesis")

    Label { objectName: "durationLine"; text: section.model ? section.model.durationText : ""; font.pixelSize: 11 }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        Button {
            objectName: "downloadWAV"
            onClicked: section.model.saveWAV()
            contentItem: RowLayout {
                spacing: 4
                SymbolIcon { symbol: "square.and.arrow.down" }
                Label { text: qsTr("Download WAV") }
            }
        }
        Button {
            objectName: "downloadMP4"
            enabled: !!section.model && !section.model.isExportingVideo
            onClicked: section.model.exportMP4()
            contentItem: RowLayout {
                spacing: 4
                BusyIndicator { objectName: "exportSpinner"; visible: !!section.model && section.model.isExportingVideo
                                running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                SymbolIcon { symbol: "film" }
                Label { text: qsTr("Download MP4 (for SNS)"); opacity: parent.parent.enabled ? 1 : 0.4 }
            }
        }
        Item { Layout.fillWidth: true }
    }
}
