/*
 * Holds the displayed records and a view order with pinned rows first. `reset` replaces both
 * inside one model reset, and `data` reads each record through the row's index in `displayed_`.
 */
#include "ui/settings/HistoryRowsModel.h"

#include <QLocale>

namespace parlwise::ui {

void HistoryRowsModel::reset(QList<HistoryRecord> displayed, const std::vector<bool>& pinned, bool searching) {
  beginResetModel();
  displayed_ = std::move(displayed);
  searching_ = searching;
  rows_.clear();
  rows_.reserve(displayed_.size());
  // Two passes, each keeping displayed order. With pinned {false, true, false, true}, the view
  // order is 1, 3, 0, 2 and pinnedCount is 2. `pinned` must have an entry for every displayed
  // record.
  for (bool wanted : {true, false})
    for (int i = 0; i < int(displayed_.size()); ++i)
      if (pinned[i] == wanted) rows_.push_back({i, wanted});
  pinnedCount_ = int(std::count(pinned.begin(), pinned.end(), true));
  endResetModel();
  // Emitted after the reset, so `count` and `pinnedCount` are read with their new values.
  emit countsChanged();
}

int HistoryRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant HistoryRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const Row& row = rows_[index.row()];
  const HistoryRecord& e = displayed_[row.displayed];
  switch (role) {
    case RowRole: return row.displayed;
    case TimeRole:
      // Search results span many days and show the locale's short date and time; a single day
      // shows only the time.
      return searching_ ? QLocale().toString(e.timestamp, QLocale::ShortFormat)
                        : e.timestamp.toString(QStringLiteral("HH:mm:ss"));
    case LanguageRole: return e.language;
    case EntryTextRole: return e.textString();
    case PinnedRole: return row.pinned;
    default: return {};
  }
}

QHash<int, QByteArray> HistoryRowsModel::roleNames() const {
  return {{RowRole, "row"},         {TimeRole, "time"},     {LanguageRole, "language"},
          {EntryTextRole, "entryText"}, {PinnedRole, "pinned"}};
}

}  // namespace parlwise::ui
