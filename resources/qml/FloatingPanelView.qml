import QtQuick

// The recording overlay: a small square with the icon (compact) or a bar with the icon and
// the live transcript (streaming). `phase`: 0 idle, 1 recording, 2 transcribing.
Item {
    id: root
    property string mode: "compact"
    property int phase: 0
    property string streamingText: ""
    property real audioLevel: 0
    property real cornerRadius: 16
    property real glowPadding: 20

    Item {
        id: compact
        visible: root.mode === "compact"
        anchors.centerIn: parent
        width: 48; height: 48
        BreathingBackground { anchors.fill: parent; cornerRadius: root.cornerRadius }
        Item {
            anchors.centerIn: parent
            width: 32; height: 32
            Image {
                anchors.fill: parent
                visible: root.phase !== 2
                source: "qrc:/icons/parlwise.svg"
                sourceSize: Qt.size(64, 64)
                fillMode: Image.PreserveAspectFit
                opacity: root.phase === 0 ? 0.5 : 1
            }
            SpinningRing { anchors.centerIn: parent; width: 20; height: 20; visible: root.phase === 2 }
        }
    }

    Item {
        id: streaming
        visible: root.mode === "streaming"
        anchors.centerIn: parent
        width: bar.width + 2 * root.glowPadding
        height: bar.height + 2 * root.glowPadding
        Rectangle {
            id: bar
            anchors.centerIn: parent
            width: row.implicitWidth + 28
            height: row.implicitHeight + 20
            radius: root.cornerRadius
            color: "#d9f2f2f7"
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 10
                Item {
                    width: 28; height: 28
                    anchors.verticalCenter: parent.verticalCenter
                    Image {
                        anchors.fill: parent
                        visible: root.phase === 1
                        source: "qrc:/icons/parlwise.svg"
                        sourceSize: Qt.size(56, 56)
                        fillMode: Image.PreserveAspectFit
                    }
                    SpinningRing { anchors.fill: parent; visible: root.phase === 2 }
                }
                Text {
                    objectName: "liveText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 300)
                    text: root.streamingText.length > 0 ? root.streamingText : " "
                    font.pointSize: 13
                    color: "#1c1c1e"
                    elide: Text.ElideLeft
                    maximumLineCount: 1
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }
        AuroraLayer {
            anchors.fill: parent
            audioLevel: root.audioLevel
            cornerRadius: root.cornerRadius
            padding: root.glowPadding
        }
    }
}
