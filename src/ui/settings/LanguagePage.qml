import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// The dictation language: the system's, or one the selected speech engine recognises.
ScrollView {
    id: page
    property LanguagePageModel pageModel
    contentWidth: availableWidth
    clip: true

    component LanguageRow: ItemDelegate {
        id: row
        property string code
        property string label
        readonly property bool selected: page.pageModel && page.pageModel.selectedLanguage === code
        Layout.fillWidth: true
        topPadding: 4; bottomPadding: 4
        // Names in right-to-left scripts keep the mark on the left.
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true
        onClicked: page.pageModel.selectLanguage(code)
        contentItem: RowLayout {
            spacing: 8
            Label { text: row.selected ? "\u25C9" : "\u25CB"; color: row.selected ? palette.highlight : palette.placeholderText
                    font.pixelSize: 15; Layout.preferredWidth: 18 }
            Label { text: row.label; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 14
        Item { height: 2 }
        FormSection {
            title: qsTr("Language Selection")
            LanguageRow { objectName: "systemLanguageRow"; code: page.pageModel ? page.pageModel.systemLanguageCode : ""
                          label: page.pageModel ? page.pageModel.systemLanguageLabel : "" }
        }
        FormSection {
            Repeater {
                model: page.pageModel ? page.pageModel.languages : []
                LanguageRow { objectName: "language_" + modelData.code; code: modelData.code; label: modelData.name }
            }
        }
        Item { height: 8 }
    }
}
