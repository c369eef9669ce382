#pragma once
// The settings window's two one-time messages: what a version's model migration replaced, and
// the old model caches that no catalog knows any more.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVector>
#include <optional>

#include "app/state/AppState.h"
#include "foundation/MigrationNotice.h"
#include "models/ModelCacheScanner.h"

namespace parlwise::ui {

// The part after the last "/" (the whole text without one).
QString lastPathComponent(const QString& identifier);
QString migrationNoticeMessage(const std::optional<MigrationNotice>& notice);
QString legacyCacheMessage(const QVector<LegacyCacheModel>& models);

// The cache folder an orphan of this kind was found in.
QString cacheRoot(ModelCacheScanner::Kind kind);
// True when `directory` lies strictly inside `root`, links resolved.
bool liesInside(const QString& directory, const QString& root);
// Deletes each entry's folder on a worker, one after the other, skipping (and logging) any
// that does not lie inside its cache root or cannot be removed.
QCoro::Task<> deleteLegacyCaches(QList<ModelCacheScanner::OrphanEntry> entries);

}  // namespace parlwise::ui
