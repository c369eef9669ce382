#include "ui/settings/HistoryPageModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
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

QList<HistoryEntry> newestFirst(const QList<HistoryEntry>& entries) {
  QList<HistoryEntry> out;
  out.reserve(entries.size());
  qsizetype start = 0;
  while (start < entries.size()) {
    qsizetype end = start;
    const QDate day = entries[start].timestamp.date();
    while (end < entries.size() && entries[end].timestamp.date() == day) ++end;
    for (qsizetype i = end - 1; i >= start; --i) out.append(entries[i]);
    start = end;
  }
  return out;
}

HistoryPageModel::HistoryPageModel(HistoryPageServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  availableDates_ = services_.history.availableDates();
  loadEntries();
  connect(&services_.settings, &SettingsManager::pinnedEntriesChanged, this, &HistoryPageModel::rowsChanged);
}

void HistoryPageModel::loadEntries() {
  entries_ = services_.history.entries(selectedDate_);
  std::reverse(entries_.begin(), entries_.end());
  emit rowsChanged();
}

void HistoryPageModel::performSearch() {
  if (searchText_.isEmpty()) {
    searchResults_.clear();
    emit rowsChanged();
    return;
  }
  searchResults_ = newestFirst(services_.history.search(searchText_));
  emit rowsChanged();
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("search"), searchResults_.size());
}

void HistoryPageModel::refreshDisplayed() {
  if (isSearching())
    performSearch();
  else
    loadEntries();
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
  const QString key = entry.pinKey();
  for (const auto& p : services_.settings.pinnedEntries())
    if (p.pinKey() == key) return true;
  return false;
}

QVariantList HistoryPageModel::rows(bool pinned) const {
  QVariantList out;
  const QList<HistoryEntry>& list = displayed();
  for (int i = 0; i < list.size(); ++i) {
    const HistoryEntry& e = list[i];
    if (isPinned(e) != pinned) continue;
    const QString time = isSearching()
                             ? QLocale().toString(e.timestamp, QLocale::ShortFormat)
                             : e.timestamp.toString(QStringLiteral("HH:mm:ss"));
    out.append(QVariantMap{{QStringLiteral("row"), i},
                           {QStringLiteral("time"), time},
                           {QStringLiteral("language"), e.language},
                           {QStringLiteral("text"), e.text}});
  }
  return out;
}

const HistoryEntry* HistoryPageModel::at(int row) const {
  const QList<HistoryEntry>& list = displayed();
  return row >= 0 && row < list.size() ? &list[row] : nullptr;
}

void HistoryPageModel::reinject(int row) {
  const HistoryEntry* entry = at(row);
  if (!entry) return;
  // Pasting into our own settings window helps nobody: it steps aside first.
  std::optional<quint32> target;
  if (services_.leaveForPreviousApplication) target = services_.leaveForPreviousApplication();
  reinjectDetached(services_.injection, entry->text, target);
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("reinject"), 1);
}

void HistoryPageModel::copy(int row) {
  const HistoryEntry* entry = at(row);
  if (!entry) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(entry->text);
  }
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("copy"), 1);
}

void HistoryPageModel::registerToDictionary(int row) {
  const HistoryEntry* entry = at(row);
  if (!entry) return;
  if (services_.registerToDictionary) services_.registerToDictionary(entry->text);
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("register_dictionary"), 1);
}

void HistoryPageModel::togglePin(int row) {
  const HistoryEntry* entry = at(row);
  if (!entry) return;
  const bool wasPinned = isPinned(*entry);
  services_.settings.togglePinned(*entry);
  refreshDisplayed();
  services_.analytics.logHistoryFeatureUsed(wasPinned ? QStringLiteral("unpin") : QStringLiteral("pin"), 1);
}

void HistoryPageModel::remove(int row) {
  const HistoryEntry* found = at(row);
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
  refreshDisplayed();
  availableDates_ = services_.history.availableDates();
  emit datesChanged();
  services_.analytics.logHistoryFeatureUsed(QStringLiteral("delete"), 1);
}

}  // namespace parlwise::ui
