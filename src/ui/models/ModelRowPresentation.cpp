/*
 * Turns a model row's flags into what its view shows, then packs that with the row's identity and
 * any download task figures into a QVariantMap. presentModelRow decides the middle block by
 * priority: an active download first, then a load into memory, otherwise the size line with at
 * most one action button. modelRowMap calls it once and derives the error text and the retry
 * caption from the same result, so the map and the decision agree. The remaining helpers format
 * the status symbol, speed, byte counts and enum names for QML.
 */
#include "ui/models/ModelRowPresentation.h"

#include <QCoreApplication>

#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"

namespace parlwise::ui {

ModelRowPresentation presentModelRow(const ModelRowInput& in) {
  ModelRowPresentation out;
  // A row is fully opaque once its model is on disk or in memory; a model not yet downloaded is
  // faded.
  out.headerOpacity = (in.isCached || in.isLoaded) ? 1.0 : 0.6;
  // A task error counts only while a task exists.
  const bool downloadFailed = in.hasTask && in.taskError.has_value();
  out.showsError = downloadFailed || in.loadError.has_value();
  // No retry is offered while a download runs, even if an old error is still shown.
  out.offersRetry = out.showsError && !in.taskDownloading;
  // Example: a load error with no task error makes both flags true, so the button reads "Download
  // Again"; a task error gives "Retry".
  out.retryDownloadsAgain = out.offersRetry && !downloadFailed;
  // Deleting from the context menu needs a downloaded model that is not in memory.
  out.offersContextDelete = in.isCached && !in.isLoaded;
  // Downloading takes precedence over loading, and a model already loaded never shows the load
  // block.
  if (in.hasTask && in.taskDownloading) {
    out.block = ModelRowBlock::download;
  } else if (in.isLoadingToMemory && !in.isLoaded) {
    out.block = ModelRowBlock::load;
  } else {
    out.block = ModelRowBlock::sizeLine;
    // The action goes as follows. Not on disk gives download. On disk and idle gives load if the
    // section allows it, else delete. A model that is loaded or loading gets none.
    if (!in.isCached) {
      out.action = ModelRowAction::download;
    } else if (!in.isLoaded && !in.isLoadingToMemory) {
      if (in.hasLoadAction) {
        out.action = ModelRowAction::load;
      } else if (in.hasDeleteAction) {
        out.action = ModelRowAction::remove;
      }
    }
  }
  return out;
}

namespace {

// A failed download's text before a failed load's: the download is what ran last.
QString errorText(const ModelRowInput& input, const ModelRowPresentation& p) {
  if (!p.showsError) return {};
  if (input.hasTask && input.taskError) return *input.taskError;
  return input.loadError.value_or(QString());
}

}  // namespace

// loadingProgress passes through unchanged; callers pass 0 when no load runs. statusOpacity
// repeats the header's rule.
QVariantMap modelRowMap(const QString& id, const QString& label, const ModelRowInput& input, const ModelDownloadTask* task,
                   double loadingProgress) {
  const ModelRowPresentation p = presentModelRow(input);
  QVariantMap row{{QStringLiteral("id"), id},
                  {QStringLiteral("label"), label},
                  {QStringLiteral("isLoaded"), input.isLoaded},
                  {QStringLiteral("isCached"), input.isCached},
                  {QStringLiteral("statusSymbol"), modelStatusSymbol(input.isLoaded, input.isCached)},
                  {QStringLiteral("statusOpacity"), (input.isLoaded || input.isCached) ? 1.0 : 0.6},
                  {QStringLiteral("block"), toString(p.block)},
                  {QStringLiteral("action"), toString(p.action)},
                  {QStringLiteral("headerOpacity"), p.headerOpacity},
                  {QStringLiteral("contextDelete"), p.offersContextDelete},
                  {QStringLiteral("retry"), p.offersRetry},
                  {QStringLiteral("error"), errorText(input, p)},
                  {QStringLiteral("retryText"), p.retryDownloadsAgain
                                                    ? QCoreApplication::translate("ModelRow", "Download Again")
                                                    : QCoreApplication::translate("ModelRow", "Retry")},
                  {QStringLiteral("loadingProgress"), loadingProgress}};
  // The progress, speed and byte texts are added only when a task exists, so QML must treat them
  // as possibly absent.
  if (task) {
    row[QStringLiteral("progress")] = task->progress();
    row[QStringLiteral("speedText")] = downloadSpeedText(task->downloadSpeed());
    row[QStringLiteral("bytesText")] = downloadBytesText(task->downloadedBytes(), task->totalBytes());
  }
  return row;
}

QString modelStatusSymbol(bool isLoaded, bool isCached) {
  if (isLoaded) return QStringLiteral("checkmark.circle.fill");
  return isCached ? QStringLiteral("circle") : QStringLiteral("circle.dashed");
}

QString downloadSpeedText(double bytesPerSecond) {
  // A speed of zero or below means nothing has been measured yet, shown as "Preparing...".
  return bytesPerSecond > 0 ? formatTransferSpeed(bytesPerSecond)
                            : QCoreApplication::translate("ModelRow", "Preparing...");
}

QString downloadBytesText(quint64 downloaded, quint64 total) {
  // Without a known total, the byte text is empty rather than "x / 0".
  if (total == 0) return {};
  return formatByteCount(downloaded) + QStringLiteral(" / ") + formatByteCount(total);
}

QString toString(ModelRowBlock block) {
  switch (block) {
    case ModelRowBlock::download: return QStringLiteral("download");
    case ModelRowBlock::load: return QStringLiteral("load");
    case ModelRowBlock::sizeLine: return QStringLiteral("size");
  }
  // Reached only for a value outside the enum, which gives an empty string.
  return {};
}

QString toString(ModelRowAction action) {
  switch (action) {
    case ModelRowAction::none: return QStringLiteral("none");
    case ModelRowAction::download: return QStringLiteral("download");
    case ModelRowAction::load: return QStringLiteral("load");
    // The remove action is named "delete" for QML.
    case ModelRowAction::remove: return QStringLiteral("delete");
  }
  return {};
}

}  // namespace parlwise::ui
