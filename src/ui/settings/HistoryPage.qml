import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlwise.Ui

// One day of dictations, or the results of a search over all of them; pinned entries first.
Item {
    id: page
    property HistoryPageModel pageModel

    component EntryRow: ItemDelegate {
        id: row
        property var entry
        property bool pinned
        Layout.fillWidth: true
        objectName: (pinned ? "pinnedRow_" : "row_") + entry.row
        onPressAndHold: menu.popup()
        TapHandler { acceptedButtons: Qt.RightButton; onTapped: menu.popup() }
        contentItem: ColumnLayout {
            spacing: 2
            RowLayout {
                spacing: 6
                Label { visible: row.pinned; text: "\u2691"; color: "orange"; font.pixelSize: 10 }
                Label { text: row.entry.time; font.pixelSize: 11; opacity: 0.7; font.family: "monospace" }
                Label { text: "[" + row.entry.language + "]"; font.pixelSize: 11; opacity: 0.7 }
            }
            RowLayout {
                spacing: 6
                ToolButton { objectName: "copy_" + row.entry.row; text: "\u2750"; flat: true; font.pixelSize: 11
                             onClicked: page.pageModel.copy(row.entry.row) }
                TextEdit { text: row.entry.text; readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
                           color: palette.text; Layout.fillWidth: true }
            }
        }
        Menu {
            id: menu
            objectName: "entryMenu"
            MenuItem { objectName: "reinject"; text: qsTr("Re-inject"); onTriggered: page.pageModel.reinject(row.entry.row) }
            MenuItem { objectName: "copy"; text: qsTr("Copy"); onTriggered: page.pageModel.copy(row.entry.row) }
            MenuItem { objectName: "registerToDictionary"; text: qsTr("Register to Dictionary")
                       onTriggered: page.pageModel.registerToDictionary(row.entry.row) }
            MenuSeparator {}
            MenuItem { objectName: "pin"; text: row.pinned ? qsTr("Unpin") : qsTr("Pin"); onTriggered: page.pageModel.togglePin(row.entry.row) }
            MenuSeparator {}
            MenuItem { objectName: "delete"; text: qsTr("Delete"); palette.windowText: "red"; onTriggered: page.pageModel.remove(row.entry.row) }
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

        ScrollView {
            id: list
            objectName: "entries"
            readonly property int count: page.pageModel ? page.pageModel.pinnedRows.length + page.pageModel.otherRows.length : 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            visible: count > 0
            ColumnLayout {
                width: list.availableWidth
                spacing: 0
                Label { objectName: "pinnedHeader"; visible: page.pageModel && page.pageModel.pinnedRows.length > 0; text: qsTr("Pinned")
                        font.weight: Font.DemiBold; opacity: 0.8 }
                Repeater {
                    model: page.pageModel ? page.pageModel.pinnedRows : []
                    EntryRow { required property var modelData; entry: modelData; pinned: true }
                }
                Rectangle { visible: page.pageModel && page.pageModel.pinnedRows.length > 0 && page.pageModel.otherRows.length > 0
                            Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3); Layout.topMargin: 6; Layout.bottomMargin: 6 }
                Repeater {
                    model: page.pageModel ? page.pageModel.otherRows : []
                    EntryRow { required property var modelData; entry: modelData; pinned: false }
                }
            }
        }
        ColumnLayout {
            objectName: "emptyState"
            visible: list.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Item { Layout.fillHeight: true; Layout.fillWidth: true }
            Label { text: page.pageModel && page.pageModel.isSearching ? "\u2315" : "\u25F7"; font.pixelSize: 32; opacity: 0.6
                    Layout.alignment: Qt.AlignHCenter }
            Label { objectName: "emptyText"; opacity: 0.7; Layout.alignment: Qt.AlignHCenter
                    text: page.pageModel && page.pageModel.isSearching ? qsTr("No results found") : qsTr("No transcriptions yet") }
            Item { Layout.fillHeight: true }
        }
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
