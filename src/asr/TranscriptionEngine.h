#pragma once
// The contract of the own speech models: 16 kHz mono samples in, text out. Engines are
// long-lived, shared by reference and confined to the main thread; their model work runs on
// workers. Views read the concrete engines' observable properties; the service calls these.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/Modes.h"
#include "foundation/async/Cancellation.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;

  virtual ASREngine engineType() const = 0;
  virtual bool isLoading() const { return false; }
  // 0 when a load starts and after unload(); 1 after a successful load.
  virtual double progress() const { return 0; }
  virtual QString progressMessage() const { return {}; }
  // Description of the last failed load; cleared when a load starts.
  virtual std::optional<QString> error() const { return std::nullopt; }
  // Catalog label of the loaded model, the identifier outside the catalog, "" with none.
  virtual QString loadedModelLabel() const { return {}; }
  virtual std::optional<QString> loadedModelID() const { return std::nullopt; }

  // Throws with the description it leaves in error(); a previous model stays usable.
  virtual QCoro::Task<> load(QString modelID) = 0;
  // Drops the model; the tensor-cache release follows in the background.
  virtual void unload() = 0;
  // Throws the engine's "not loaded" error without a model.
  virtual QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) = 0;
};

// Where an engine's model files come from and go: the engines that download implement it.
class SpeechModelStore {
 public:
  virtual ~SpeechModelStore() = default;
  // Reports the fraction (0 to 1) and, once known, the speed, on the main thread, as the hub
  // downloader does; stops when `cancel` fires. Throws a user-readable error.
  virtual QCoro::Task<> downloadModel(QString modelID, ParallelHubDownloader::ProgressHandler progress,
                                      CancellationToken cancel) = 0;
  virtual bool isModelDownloaded(const QString& modelID) const = 0;
  // Throws the file system's error.
  virtual void deleteModel(const QString& modelID) = 0;
};

}  // namespace parlwise
