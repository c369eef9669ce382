import QtQuick
import QtQuick.Controls

// One confirmation of the Models page: a message, the action button and "Cancel".
Dialog {
    id: alert
    property string message: ""
    property string actionText: qsTr("Delete")
    property bool destructive: true
    property string actionName: ""
    property string cancelName: ""
    // Follows the page's flag; the dialog's own closing never breaks the link.
    property bool shown: false
    signal confirmed()
    signal cancelled()
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    anchors.centerIn: parent
    width: 380
    modal: true
    closePolicy: Popup.NoAutoClose
    Label { text: alert.message; wrapMode: Text.WordWrap; width: parent.width }
    footer: DialogButtonBox {
        Button {
            objectName: alert.actionName
            text: alert.actionText
            palette.buttonText: alert.destructive ? "#d12f2f" : alert.palette.buttonText
            DialogButtonBox.buttonRole: alert.destructive ? DialogButtonBox.DestructiveRole : DialogButtonBox.AcceptRole
            onClicked: alert.confirmed()
        }
        Button {
            objectName: alert.cancelName
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: alert.cancelled()
        }
    }
}
