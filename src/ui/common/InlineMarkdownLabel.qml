import QtQuick
import QtQuick.Controls

// A text whose "**…**" runs are bold; everything else is shown as written.
Label {
    property string markdown: ""
    function escaped(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
    textFormat: Text.StyledText
    text: escaped(markdown).replace(/\*\*(.+?)\*\*/g, "<b>$1</b>")
    wrapMode: Text.WordWrap
}
