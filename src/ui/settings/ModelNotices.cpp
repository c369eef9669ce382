/*
 * Turns migration events and leftover cache listings into translated message text, and removes
 * leftover model folders. Deletion checks each folder against the cache root of its kind, removes
 * it on a worker, and reports failures back to be logged on the main thread.
 */
#include "ui/settings/ModelNotices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/async/Worker.h"

PARLWISE_DEFINE_LOG(lcSettingsNotices, "Settings")

namespace parlwise::ui {
namespace {

// Strings are looked up under the settings view's translation context, so they share its
// translations.
QString tr(const char* text) { return QCoreApplication::translate("SettingsView", text); }
QString quoted(const QString& name) { return u'"' + name + u'"'; }

QString asrParagraph(const ASRMigrationEvent& event) {
  // Anything not an engine removal is read as a model removal, whose path is cut to its last
  // component, while engine names stay whole.
  if (const auto* e = std::get_if<ASRMigrationEvent::EngineRemoved>(&event.value))
    return tr("The previously selected speech recognition engine %1 has been removed. Switched to %2.")
        .arg(quoted(e->previousEngine), quoted(e->fallbackTo));
  const auto& m = std::get<ASRMigrationEvent::ModelRemoved>(event.value);
  return tr("The previously selected speech recognition model %1 has been removed. Switched to %2.")
      .arg(quoted(lastPathComponent(m.previousModel)), quoted(m.fallbackTo));
}

QString llmParagraph(const LLMMigrationEvent& event) {
  const QString name = quoted(lastPathComponent(event.previousID));
  // Only the migration to the built-in model keeps text formatting on; the other kind reports it
  // disabled.
  if (event.kind == LLMMigrationEvent::Kind::migratedToFoundationModels)
    return tr("The previously selected text formatting model %1 has been removed. Switched to the built-in System Model.")
        .arg(name);
  return tr("The previously selected text formatting model %1 has been removed. Text formatting has been disabled. You "
            "can select a new model from Settings.")
      .arg(name);
}

}  // namespace

QString lastPathComponent(const QString& identifier) {
  const qsizetype slash = identifier.lastIndexOf(u'/');
  // For example "org/model-7b" gives "model-7b"; text without a slash comes back whole.
  return slash < 0 ? identifier : identifier.mid(slash + 1);
}

QString migrationNoticeMessage(const std::optional<MigrationNotice>& notice) {
  if (!notice) return {};
  QStringList paragraphs;
  // Either event may be absent; with both they form two paragraphs split by a blank line, and with
  // neither the result is empty.
  if (notice->asrEvent()) paragraphs << asrParagraph(*notice->asrEvent());
  if (notice->llmEvent()) paragraphs << llmParagraph(*notice->llmEvent());
  return paragraphs.join(QStringLiteral("\n\n"));
}

QString legacyCacheMessage(const QVector<LegacyCacheModel>& models) {
  QStringList items;
  for (const auto& [name, bytes] : models)
    items << QStringLiteral("%1 (%2 GB)").arg(lastPathComponent(name), QString::asprintf("%.1f", double(bytes) / 1e9));
  return tr("Old model caches were found: %1. Would you like to delete them to free up disk space?")
      .arg(items.join(QStringLiteral(", ")));
}

QString cacheRoot(ModelCacheScanner::Kind kind) {
  // Any kind other than the two named ones maps to the third folder.
  const char* name = kind == ModelCacheScanner::Kind::llm       ? "models"
                     : kind == ModelCacheScanner::Kind::qwenASR ? "qwen3-speech"
                                                                : "cohere-transcribe";
  return QDir(paths::caches()).filePath(QString::fromLatin1(name));
}

bool liesInside(const QString& directory, const QString& root) {
  const QString dir = QFileInfo(directory).canonicalFilePath();
  const QString base = QFileInfo(root).canonicalFilePath();
  // A path that does not exist has no canonical form, so it never counts as inside.
  if (dir.isEmpty() || base.isEmpty()) return false;
  // The added slash keeps a sibling such as "models2" from matching "models" and keeps the root
  // itself from counting as inside.
  return dir.startsWith(base + u'/');
}

QCoro::Task<> deleteLegacyCaches(QList<ModelCacheScanner::OrphanEntry> entries) {
  // Whole model folders take seconds to remove: off the main thread, one folder at a time.
  // What could not be removed is told back and logged here, on the main thread.
  // A named job: GCC 12 destroys a lambda temporary twice inside a co_await expression.
  auto job = [entries = std::move(entries)] {
    QStringList out;
    for (const auto& entry : entries) {
      if (!liesInside(entry.directory, cacheRoot(entry.kind))) {
        out << QStringLiteral("outside its cache root: ") + entry.directory;
        continue;
      }
      // Each entry fails on its own: an exception is recorded and the loop goes on to the next
      // folder.
      try {
        ModelCacheScanner::deleteOrphans(entry);
      } catch (const std::exception& e) {
        out << QString::fromUtf8(e.what());
      }
    }
    return out;
  };
  QStringList problems = co_await runOnWorker(std::move(job));
  // Each problem passes through the log redaction before it is written.
  for (const QString& problem : problems) qCWarning(lcSettingsNotices) << "Left a legacy cache:" << log::redact(problem);
}

}  // namespace parlwise::ui
