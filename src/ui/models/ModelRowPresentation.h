#pragma once
// What one downloadable model row shows, decided from the state its section hands in: the
// middle block, the action button, the faded header, the error line and the context menu.
#include <QString>
#include <QVariantMap>
#include <optional>

namespace parlwise {
class ModelDownloadTask;
}

namespace parlwise::ui {

struct ModelRowInput {
  bool isCached = false;
  bool isLoaded = false;
  bool isLoadingToMemory = false;
  bool hasLoadAction = false;
  bool hasDeleteAction = false;
  // The download task's state, when the model has one.
  bool hasTask = false;
  bool taskDownloading = false;
  std::optional<QString> taskError;
  // Why the model's last load failed; its files can be downloaded again from the row.
  std::optional<QString> loadError;
};

enum class ModelRowBlock { download, load, sizeLine };
enum class ModelRowAction { none, download, load, remove };

struct ModelRowPresentation {
  ModelRowBlock block = ModelRowBlock::sizeLine;
  ModelRowAction action = ModelRowAction::none;  // only on the size line
  double headerOpacity = 0.6;
  bool showsError = false;
  bool offersContextDelete = false;
  // A failed download offers "Retry" on its error line, a failed load "Download Again".
  bool offersRetry = false;
  bool retryDownloadsAgain = false;
  bool operator==(const ModelRowPresentation&) const = default;
};

ModelRowPresentation presentModelRow(const ModelRowInput& input);

// Everything ModelRowView.qml reads for one row; the task's figures when there is one.
QVariantMap modelRowMap(const QString& id, const QString& label, const ModelRowInput& input,
                        const ModelDownloadTask* task, double loadingProgress);

// The status symbol before every model row: loaded, downloaded, or not there.
QString modelStatusSymbol(bool isLoaded, bool isCached);

// The download block's texts: the speed (or "Preparing...") and the byte counts ("" without a total).
QString downloadSpeedText(double bytesPerSecond);
QString downloadBytesText(quint64 downloaded, quint64 total);

QString toString(ModelRowBlock block);
QString toString(ModelRowAction action);

}  // namespace parlwise::ui
