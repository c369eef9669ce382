#pragma once
// The History page's rows, pinned ones first: a list model, so that the view makes items only
// for the rows on screen however long the history is.
#include <QAbstractListModel>
#include <qqmlintegration.h>

#include <vector>

#include "dictation/HistoryDayCache.h"

namespace parlwise::ui {

class HistoryRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the History page")
  Q_PROPERTY(int count READ rowCount NOTIFY countsChanged)
  Q_PROPERTY(int pinnedCount READ pinnedCount NOTIFY countsChanged)
 public:
  enum Role { RowRole = Qt::UserRole + 1, TimeRole, LanguageRole, EntryTextRole, PinnedRole };

  using QAbstractListModel::QAbstractListModel;

  // `pinned[i]` tells whether displayed[i] is pinned; "row" is an entry's place in `displayed`.
  void reset(QList<HistoryRecord> displayed, const std::vector<bool>& pinned, bool searching);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int pinnedCount() const { return pinnedCount_; }

 signals:
  void countsChanged();

 private:
  struct Row {
    int displayed;
    bool pinned;
  };
  QList<HistoryRecord> displayed_;
  std::vector<Row> rows_;
  int pinnedCount_ = 0;
  bool searching_ = false;
};

}  // namespace parlwise::ui
