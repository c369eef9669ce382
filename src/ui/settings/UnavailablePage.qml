import QtQuick
import QtQuick.Controls

// A section whose page is not part of this build.
Item {
    Label {
        objectName: "unavailable"
        anchors.centerIn: parent
        text: qsTr("This page is not available in this version.")
        opacity: 0.7
    }
}
