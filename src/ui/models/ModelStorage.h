#pragma once
// The Models page's view of the disk: what the downloaded speech and language models take,
// which of them may be deleted now (never the one in use, never one that is downloading),
// and their deletion. Every question walks the folders anew. Main thread.
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace parlwise {
class ASRBenchmarkService;
class LLMService;
}  // namespace parlwise

namespace parlwise::ui {

struct DeletableModel {
  QString id;
  uint64_t bytes = 0;
  bool operator==(const DeletableModel&) const = default;
};

class ModelStorage {
 public:
  ModelStorage(ASRBenchmarkService& asr, LLMService& llm);

  // The folder of a speech model of the catalogs; none when it has none (or it cannot be made).
  std::optional<QString> speechModelFolder(const QString& modelID) const;
  uint64_t totalASRStorageBytes() const;
  uint64_t totalLLMStorageBytes() const;
  bool isActiveASRModel(const QString& modelID) const;
  QList<DeletableModel> deletableASRModels() const;
  QList<DeletableModel> deletableLLMModels() const;

  // Speech identifiers through the speech service; language models only when present, the
  // loaded one unloaded first. Failures are dropped.
  void deleteModel(const QString& modelID);
  void deleteAllDownloadedASRModels();
  void deleteAllDownloadedLLMModels();

 private:
  ASRBenchmarkService& asr_;
  LLMService& llm_;
};

}  // namespace parlwise::ui
