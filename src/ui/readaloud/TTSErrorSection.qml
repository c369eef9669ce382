import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The last error, selectable so that it can be copied; absent without one.
FormSection {
    id: section
    property string message: ""
    visible: message !== ""
    TextEdit {
        objectName: "errorMessage"
        text: section.message
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: "#d12f2f"
        font.pixelSize: 11
        Layout.fillWidth: true
    }
}
