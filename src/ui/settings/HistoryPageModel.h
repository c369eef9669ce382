#pragma once
#include <optional>
// The History page: one day of dictations at a time or the results of a search over all days,
// pinned entries first; an entry can be pasted again, copied, turned into a dictionary entry,
// pinned or deleted.
#include <QDate>
#include <QObject>
#include <QThreadPool>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <memory>
#include <qqmlintegration.h>

#include "dictation/HistoryDayCache.h"
#include "foundation/HistoryEntry.h"
#include "foundation/async/Lifetime.h"
#include "ui/settings/HistoryRowsModel.h"

namespace parlwise {
class AnalyticsService;
class SettingsManager;
class TextInjectionService;
class TranscriptionHistoryService;
}  // namespace parlwise

namespace parlwise::ui {

// The latest day before `day` and the earliest after it among `dates` (newest first).
std::optional<QDate> previousDate(const QList<QDate>& dates, const QDate& day);
std::optional<QDate> nextDate(const QList<QDate>& dates, const QDate& day);
// Search results as the page lists them: newest day first, and within a day the last-written first.
QList<HistoryRecord> newestFirst(QList<HistoryRecord> daysNewestFirstEntriesOldestFirst);

struct HistoryPageServices {
  TranscriptionHistoryService& history;
  SettingsManager& settings;
  TextInjectionService& injection;
  AnalyticsService& analytics;
  // Opens the quick dictionary panel with the text as the source; may be empty.
  std::function<void(const QString&)> registerToDictionary;
  // Gets our windows out of the way so the paste reaches the application the user came from.
  // Returns the X window asked to take the focus, if any.
  std::function<std::optional<quint32>()> leaveForPreviousApplication;
};

class HistoryPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY searchTextChanged)
  Q_PROPERTY(QDate selectedDate READ selectedDate WRITE setSelectedDate NOTIFY selectedDateChanged)
  Q_PROPERTY(bool isToday READ isToday NOTIFY selectedDateChanged)
  Q_PROPERTY(QString dayLabel READ dayLabel NOTIFY selectedDateChanged)
  Q_PROPERTY(bool hasPreviousDate READ hasPreviousDate NOTIFY datesChanged)
  Q_PROPERTY(bool hasNextDate READ hasNextDate NOTIFY datesChanged)
  Q_PROPERTY(bool showDatePicker READ showDatePicker WRITE setShowDatePicker NOTIFY showDatePickerChanged)
  Q_PROPERTY(HistoryRowsModel* rows READ rowsModel CONSTANT)
  // True from a change of the search text until its results are in.
  Q_PROPERTY(bool searchPending READ searchPending NOTIFY searchPendingChanged)
 public:
  explicit HistoryPageModel(HistoryPageServices services, QObject* parent = nullptr);
  ~HistoryPageModel() override;

  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  bool isSearching() const { return !searchText_.isEmpty(); }
  QDate selectedDate() const { return selectedDate_; }
  void setSelectedDate(const QDate& date);
  bool isToday() const { return selectedDate_ == QDate::currentDate(); }
  QString dayLabel() const;
  bool hasPreviousDate() const { return previousDate(availableDates_, selectedDate_).has_value(); }
  bool hasNextDate() const { return nextDate(availableDates_, selectedDate_).has_value(); }
  bool showDatePicker() const { return showDatePicker_; }
  void setShowDatePicker(bool on);
  HistoryRowsModel* rowsModel() { return &rows_; }
  bool searchPending() const { return searchStop_ != nullptr; }
  // The rows of one section as the view shows them ("row", "time", "language", "text").
  QVariantList pinnedRows() const { return rows(true); }
  QVariantList otherRows() const { return rows(false); }

  const QList<HistoryRecord>& displayed() const { return isSearching() ? searchResults_ : entries_; }
  bool isPinned(const HistoryEntry& entry) const;

  Q_INVOKABLE void goToToday();
  Q_INVOKABLE void goToPreviousDate();
  Q_INVOKABLE void goToNextDate();
  // Row actions, by position in the displayed list.
  Q_INVOKABLE void reinject(int row);
  Q_INVOKABLE void copy(int row);
  Q_INVOKABLE void registerToDictionary(int row);
  Q_INVOKABLE void togglePin(int row);
  Q_INVOKABLE void remove(int row);

 signals:
  void searchTextChanged();
  void selectedDateChanged();
  void datesChanged();
  void showDatePickerChanged();
  void searchPendingChanged();

 private:
  void loadEntries();
  void performSearch();
  void stopSearch();
  void takeSearchResults(const std::shared_ptr<std::atomic<bool>>& search, QList<HistoryRecord> found);
  void dropDeletedResults(const HistoryEntry& deleted);
  void refreshDisplayed();
  void refreshRows();
  QVariantList rows(bool pinned) const;
  std::optional<HistoryEntry> at(int row) const;

  HistoryPageServices services_;
  std::shared_ptr<HistoryDayCache> cache_;
  QDate selectedDate_ = QDate::currentDate();
  QList<HistoryRecord> entries_;
  QList<QDate> availableDates_;
  QString searchText_;
  QList<HistoryRecord> searchResults_;
  bool showDatePicker_ = false;
  HistoryRowsModel rows_;
  bool rowsShowSearch_ = false;
  // Raised to stop the search in flight; null when none is.
  std::shared_ptr<std::atomic<bool>> searchStop_;
  // One search at a time, off the window's thread: the newest waits only for the older to notice its stop.
  QThreadPool searchPool_;
  Lifetime lifetime_;
};

}  // namespace parlwise::ui
