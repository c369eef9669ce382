#include "ui/settings/HistoryPageModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QSet>
#include <cstdio>

#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "platform/x11/X11FrontWindow.h"

namespace parlwise::ui {

namespace {

// The window manager moves the focus when it gets to it; the paste keys must not arrive before.
constexpr auto kFocusPollInterval = std::chrono::milliseconds(20);
constexpr auto kFocusWaitLimit = std::chrono::seconds(3);

// The injection service outlives every page: the paste may end after the page is gone.
QCoro::Task<> reinjectDetached(TextInjectionService& injection, QString text, std::optional<quint32> target) {
  if (target) {
    for (auto waited = std::chrono::milliseconds(0); waited < kFocusWaitLimit && !x11::holdsInputFocus(*target);
         waited += kFocusPollInterval) {
      auto poll = sleepFor(Clock::system(), kFocusPollInterval);
      co_await poll;
    }
  }
  try {
    auto paste = injection.inject(std::move(text), false);
    co_await std::move(paste);
  } catch (const std::exception&) {
    // The service reports a failed paste itself; the page says nothing about it.
  }
}

}  // namespace

std::optional<QDate> previousDate(const QList<QDate>& dates, const QDate& day) {
  for (const QDate& d : dates)
    if (d < day) return d;
  return std::nullopt;
}

std::optional<QDate> nextDate(const QList<QDate>& dates, const QDate& day) {
  for (auto it = dates.rbegin(); it != dates.rend(); ++it)
    if (*it > day) return *it;
  return std::nullopt;
}

// Reversed day by day in place: a long search's results are not copied once more.
QList<HistoryRecord> newestFirst(QList<HistoryRecord> entries) {
  auto start = entries.begin();
  while (start != entries.end()) {
    const QDate day = start->timestamp.date();
    const auto end = std::find_if(start, entries.end(), [&](const HistoryRecord& r) { return r.timestamp.date() != day; });
    std::reverse(start, end);
    start = end;
  }
  return entries;
}

namespace {

// What the pin key says (local day, second, language) without formatting a date for every row.
QString pinSlot(const QDateTime& timestamp, const QString& language) {
  const QDateTime local = timestamp.toLocalTime();
  return QString::number(local.date().toJulianDay() * 86400 + local.time().msecsSinceStartOfDay() / 1000) + u'|' +
         language;
}

}  // namespace

HistoryPageModel::HistoryPageModel(HistoryPageServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), cache_(services_.history.dayCache()) {
  searchPool_.setMaxThreadCount(1);
  availableDates_ = services_.history.availableDates();
  loadEntries();
  connect(&services_.settings, &SettingsManager::pinnedEntriesChanged, this, &HistoryPageModel::refreshRows);
}

HistoryPageModel::~HistoryPageModel() {
  // The worker posts its results to this object: it must be done before the object goes.
  if (searchStop_) searchStop_->store(true);
  searchPool_.waitForDone();
}

void HistoryPageModel::loadEntries() {
  const auto day = cache_->day({selectedDate_, services_.history.dayFilePath(selectedDate_)});
  entries_ = QList<HistoryRecord>(day->rbegin(), day->rend());
  refreshRows();
}

void HistoryPageModel::stopSearch() {
  if (!searchStop_) return;
  searchStop_->store(true);
  searchStop_.reset();
  emit searchPendingChanged();
}

void HistoryPageModel::performSearch() {
  stopSearch();
  if (searchText_.isEmpty()) {
    searchResults_.clear();
    refreshRows();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  searchStop_ = stop;
  emit searchPendingChanged();
  // Until the new results are in, the list shows the last ones (none at the first keystroke).
  if (!rowsShowSearch_) refreshRows();
  searchPool_.start([this, cache = cache_, days = services_.history.dayFiles(), query = searchText_, stop] {
    if (*stop) return;
    QList<HistoryRecord> found = newestFirst(cache->search(days, query, *stop));
    if (*stop) return;
    QMetaObject::invokeMethod(
        this, [this, stop, found = std::move(found)]() mutable { takeSearchResults(stop, std::move(found)); },
        Qt::QueuedConnection);
  });
}

void HistoryPageModel::takeSearchResults(const std::shared_ptr<std::atomic<bool>>& search,
                                         QList<HistoryRecord> found) {
  // A newer keystroke has started its own search: these results are for a text no longer there.
  if (search != searchStop_ || *search) return;
  searchStop_.reset();
  // Most keystrokes of a word keep its matches: the rows on screen then stay as they are.
  const bool same = rowsShowSearch_ && std::equal(found.begin(), found.end(), searchResults_.begin(), searchResults_.end(),
                                                  [](const auto& a, const auto& b) { return a.id == b.id; });
  searchResults_ = std::move(found);
  if (!same) refreshRows();
  emit searchPendingChanged();
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("search"), searchResults_.size());
}

void HistoryPageModel::dropDeletedResults(const HistoryEntry& deleted) {
  // The deletion took every entry of that day file with the same heading; one that could not be
  // deleted is still in the file and stays listed.
  const QDate day = deleted.timestamp.toLocalTime().date();
  const QString slot = pinSlot(deleted.timestamp, deleted.language);
  bool stillThere = false;
  const auto records = cache_->day({day, services_.history.dayFilePath(day)});
  for (const HistoryRecord& r : *records)
    stillThere = stillThere || pinSlot(r.timestamp, r.language) == slot;
  if (stillThere) return;
  searchResults_.removeIf([&](const HistoryRecord& r) { return pinSlot(r.timestamp, r.language) == slot; });
}

void HistoryPageModel::refreshDisplayed() {
  if (!isSearching()) {
    loadEntries();
    return;
  }
  // A search still running reads the files as they are now; finished results need only the
  // pins' new split, and after a deletion the deleted entries gone.
  if (searchPending()) {
    performSearch();
    return;
  }
  refreshRows();
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("search"), searchResults_.size());
}

void HistoryPageModel::refreshRows() {
  const QList<HistoryRecord>& list = displayed();
  std::vector<bool> pinned(list.size(), false);
  QSet<QString> pinnedSlots;
  for (const auto& p : services_.settings.pinnedEntries()) pinnedSlots.insert(pinSlot(p.timestamp, p.language));
  if (!pinnedSlots.isEmpty())
    for (qsizetype i = 0; i < list.size(); ++i) pinned[i] = pinnedSlots.contains(pinSlot(list[i].timestamp, list[i].language));
  rows_.reset(list, pinned, isSearching());
  rowsShowSearch_ = isSearching();
}

void HistoryPageModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit searchTextChanged();
  performSearch();
}

void HistoryPageModel::setSelectedDate(const QDate& date) {
  if (!date.isValid() || date == selectedDate_) return;
  selectedDate_ = date;
  showDatePicker_ = false;
  emit showDatePickerChanged();
  emit selectedDateChanged();
  emit datesChanged();
  loadEntries();
}

void HistoryPageModel::setShowDatePicker(bool on) {
  if (on == showDatePicker_) return;
  showDatePicker_ = on;
  emit showDatePickerChanged();
}

QString HistoryPageModel::dayLabel() const {
  const QString date = QLocale().toString(selectedDate_, QLocale::ShortFormat);
  return isToday() ? tr("Today") + QStringLiteral(" (") + date + u')' : date;
}

void HistoryPageModel::goToToday() { setSelectedDate(QDate::currentDate()); }

void HistoryPageModel::goToPreviousDate() {
  if (auto d = previousDate(availableDates_, selectedDate_)) setSelectedDate(*d);
}

void HistoryPageModel::goToNextDate() {
  if (auto d = nextDate(availableDates_, selectedDate_)) setSelectedDate(*d);
}

bool HistoryPageModel::isPinned(const HistoryEntry& entry) const {
  const QString slot = pinSlot(entry.timestamp, entry.language);
  for (const auto& p : services_.settings.pinnedEntries())
    if (pinSlot(p.timestamp, p.language) == slot) return true;
  return false;
}

QVariantList HistoryPageModel::rows(bool pinned) const {
  QVariantList out;
  for (int i = 0; i < rows_.rowCount(); ++i) {
    const QModelIndex index = rows_.index(i);
    if (rows_.data(index, HistoryRowsModel::PinnedRole).toBool() != pinned) continue;
    out.append(QVariantMap{{QStringLiteral("row"), rows_.data(index, HistoryRowsModel::RowRole)},
                           {QStringLiteral("time"), rows_.data(index, HistoryRowsModel::TimeRole)},
                           {QStringLiteral("language"), rows_.data(index, HistoryRowsModel::LanguageRole)},
                           {QStringLiteral("text"), rows_.data(index, HistoryRowsModel::EntryTextRole)}});
  }
  return out;
}

std::optional<HistoryEntry> HistoryPageModel::at(int row) const {
  const QList<HistoryRecord>& list = displayed();
  if (row < 0 || row >= list.size()) return std::nullopt;
  return list[row].entry();
}

void HistoryPageModel::reinject(int row) {
  const auto entry = at(row);
  if (!entry) return;
  // Pasting into our own settings window helps nobody: it steps aside first.
  std::optional<quint32> target;
  if (services_.leaveForPreviousApplication) target = services_.leaveForPreviousApplication();
  reinjectDetached(services_.injection, entry->text, target);
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("reinject"), 1);
}

void HistoryPageModel::copy(int row) {
  const auto entry = at(row);
  if (!entry) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(entry->text);
  }
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("copy"), 1);
}

void HistoryPageModel::registerToDictionary(int row) {
  const auto entry = at(row);
  if (!entry) return;
  if (services_.registerToDictionary) services_.registerToDictionary(entry->text);
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("register_dictionary"), 1);
}

void HistoryPageModel::togglePin(int row) {
  const auto entry = at(row);
  if (!entry) return;
  const bool wasPinned = isPinned(*entry);
  // The settings' change signal redraws the rows; the refresh below is the page's own.
  services_.settings.togglePinned(*entry);
  refreshDisplayed();
  services_.analytics.logHistoryFeatureUsed(wasPinned ? QStringLiteral("unpin") : QStringLiteral("pin"), 1);
}

void HistoryPageModel::remove(int row) {
  const auto found = at(row);
  if (!found) return;
  const HistoryEntry entry = *found;
  services_.history.deleteEntry(entry);
  // A pin of a deleted entry would keep its text in the settings and save it from every clean-up.
  // Entries sharing its key that are still in the history keep the pin.
  if (isPinned(entry)) {
    bool sibling = false;
    for (const auto& e : services_.history.entries(entry.timestamp.date()))
      sibling = sibling || e.pinKey() == entry.pinKey();
    if (!sibling) services_.settings.togglePinned(entry);
  }
  if (isSearching()) dropDeletedResults(entry);
  refreshDisplayed();
  availableDates_ = services_.history.availableDates();
  emit datesChanged();
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("delete"), 1);
}

}  // namespace parlwise::ui
