import QtQuick
import QtQuick.Controls

// A multi-line editor that shows where to type: a frame (brighter while focused) around the
// text, which scrolls instead of being cut once it outgrows the box.
ScrollView {
    id: editor
    property alias text: area.text
    property alias placeholderText: area.placeholderText
    property alias editorName: area.objectName
    readonly property alias area: area
    clip: true
    background: Rectangle {
        radius: 4
        color: palette.base
        border.width: area.activeFocus ? 2 : 1
        border.color: area.activeFocus ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.45)
    }
    TextArea {
        id: area
        wrapMode: TextEdit.Wrap
        background: null
    }
}
