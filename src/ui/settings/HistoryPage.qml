import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// One day of dictations, or the results of a search over all of them; pinned entries first.
Item {
    id: page
    property HistoryPageModel pageModel

    // A row is made each time it scrolls into view or the list changes under it: its parts are
    // placed by hand (layouts would lay the long text out once more to learn its natural width),
    // the text is plain, and the menu is made only when it is asked for.
    component EntryRow: ItemDelegate {
        id: row
        property int row
        property string time
        property string language
        property string entryText
        property bool pinned
        property Menu menu: null
        objectName: (pinned ? "pinnedRow_" : "row_") + row.row
        function openMenu() {
            if (!menu) menu = menuComponent.createObject(row)
            menu.popup()
        }
        onPressAndHold: openMenu()
        TapHandler { acceptedButtons: Qt.RightButton; onTapped: row.openMenu() }
        contentItem: Item {
            implicitHeight: body.y + Math.max(copyButton.height, body.height)
            Label { id: pinIcon; visible: row.pinned; text: "\u2691"; color: "orange"; font.pixelSize: 10
                    anchors.verticalCenter: timeLabel.verticalCenter }
            Label { id: timeLabel; x: row.pinned ? pinIcon.width + 6 : 0; text: row.time; font.pixelSize: 11
                    opacity: 0.7; font.family: "monospace" }
            Label { x: timeLabel.x + timeLabel.width + 6; text: "[" + row.language + "]"; font.pixelSize: 11; opacity: 0.7 }
            ToolButton { id: copyButton; objectName: "copy_" + row.row; y: body.y; text: "\u2750"; flat: true
                         font.pixelSize: 11; onClicked: page.pageModel.copy(row.row) }
            TextEdit { id: body; objectName: "entryText"; x: copyButton.width + 6; y: timeLabel.height + 2
                       width: parent.width - x; text: row.entryText; textFormat: TextEdit.PlainText
                       readOnly: true; selectByMouse: true; wrapMode: Text.Wrap; color: palette.text }
        }
        Component {
            id: menuComponent
            Menu {
                objectName: "entryMenu"
                MenuItem { objectName: "reinject"; text: qsTr("Re-inject"); onTriggered: page.pageModel.reinject(row.row) }
                MenuItem { objectName: "copy"; text: qsTr("Copy"); onTriggered: page.pageModel.copy(row.row) }
                MenuItem { objectName: "registerToDictionary"; text: qsTr("Register to Dictionary")
                           onTriggered: page.pageModel.registerToDictionary(row.row) }
                MenuSeparator {}
                MenuItem { objectName: "pin"; text: row.pinned ? qsTr("Unpin") : qsTr("Pin"); onTriggered: page.pageModel.togglePin(row.row) }
                MenuSeparator {}
                MenuItem { objectName: "delete"; text: qsTr("Delete"); palette.windowText: "red"; onTriggered: page.pageModel.remove(row.row) }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        TextField {
            objectName: "searchField"
            Layout.fillWidth: true
            placeholderText: qsTr("Search...")
            text: page.pageModel ? page.pageModel.searchText : ""
            onTextEdited: page.pageModel.searchText = text
        }
        RowLayout {
            visible: page.pageModel && !page.pageModel.isSearching
            Layout.fillWidth: true
            Button {
                id: dayLabel
                objectName: "dayLabel"
                flat: true
                text: page.pageModel ? page.pageModel.dayLabel : ""
                font.weight: Font.Medium
                onClicked: page.pageModel.showDatePicker = !page.pageModel.showDatePicker
            }
            Item { Layout.fillWidth: true }
            Button { objectName: "todayButton"; visible: page.pageModel && !page.pageModel.isToday; text: qsTr("Today")
                     onClicked: page.pageModel.goToToday() }
            Button { objectName: "previousDay"; text: "\u2039"; enabled: page.pageModel && page.pageModel.hasPreviousDate
                     onClicked: page.pageModel.goToPreviousDate() }
            Button { objectName: "nextDay"; text: "\u203A"; enabled: page.pageModel && page.pageModel.hasNextDate
                     onClicked: page.pageModel.goToNextDate() }
        }
        Rectangle { visible: page.pageModel && !page.pageModel.isSearching; Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // Only the rows on screen exist as items: a long history costs no more to show than a short one.
        ListView {
            id: list
            objectName: "entries"
            readonly property int pinnedCount: rows ? rows.pinnedCount : 0
            readonly property var rows: page.pageModel ? page.pageModel.rows : null
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            visible: count > 0
            model: rows
            boundsBehavior: Flickable.StopAtBounds
            // Rows of long texts are costly to lay out: none is made before it scrolls into view.
            cacheBuffer: 0
            ScrollBar.vertical: ScrollBar {}
            // The section header and divider belong to the first row of each section: a list
            // with sections looks at every row on each change, which a long search feels.
            // Heights bound by hand: a Column would report none until it is polished, and the list
            // would make every row to fill the screen.
            delegate: Item {
                id: slot
                required property int index
                required property int row
                required property string time
                required property string language
                required property string entryText
                required property bool pinned
                width: ListView.view.width
                height: entry.y + entry.height
                Label { id: pinnedHeader; objectName: "pinnedHeader"; visible: slot.pinned && slot.index === 0
                        text: qsTr("Pinned"); font.weight: Font.DemiBold; opacity: 0.8 }
                Rectangle { id: divider; visible: !slot.pinned && slot.index > 0 && slot.index === list.pinnedCount
                            y: 6; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                EntryRow { id: entry; width: slot.width; row: slot.row; time: slot.time; language: slot.language
                           entryText: slot.entryText; pinned: slot.pinned
                           y: pinnedHeader.visible ? pinnedHeader.height : (divider.visible ? 13 : 0) }
            }
        }
        Item {
            visible: list.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    // Centred in the whole page, whatever is above it.
    Column {
        objectName: "emptyState"
        visible: list.count === 0 && page.pageModel && !page.pageModel.searchPending
        anchors.centerIn: parent
        spacing: 4
        Label { objectName: "emptyIcon"; text: page.pageModel && page.pageModel.isSearching ? "\u2315" : "\u25F7"
                font.pixelSize: 32; opacity: 0.6; anchors.horizontalCenter: parent.horizontalCenter }
        Label { objectName: "emptyText"; opacity: 0.7; anchors.horizontalCenter: parent.horizontalCenter
                text: page.pageModel && page.pageModel.isSearching ? qsTr("No results found") : qsTr("No transcriptions yet") }
    }

    Popup {
        objectName: "datePicker"
        visible: page.pageModel && page.pageModel.showDatePicker
        x: 12; y: 90
        padding: 8
        onClosed: if (page.pageModel) page.pageModel.showDatePicker = false
        contentItem: ColumnLayout {
            id: calendar
            property date shown: page.pageModel ? page.pageModel.selectedDate : new Date()
            property int year: shown.getFullYear()
            property int month: shown.getMonth()
            RowLayout {
                ToolButton { text: "\u2039"; onClicked: { if (calendar.month === 0) { calendar.month = 11; calendar.year-- } else calendar.month-- } }
                Label { text: Qt.locale().standaloneMonthName(calendar.month) + " " + calendar.year; Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter }
                ToolButton { text: "\u203A"; onClicked: { if (calendar.month === 11) { calendar.month = 0; calendar.year++ } else calendar.month++ } }
            }
            MonthGrid {
                objectName: "monthGrid"
                month: calendar.month
                year: calendar.year
                onClicked: date => page.pageModel.selectedDate = date
                delegate: Label { required property var model; text: model.day; opacity: model.month === calendar.month ? 1 : 0.35
                                  horizontalAlignment: Text.AlignHCenter }
            }
        }
    }
}
