#pragma once
// The setup advisor: recommends a mode for the machine from what the user writes and what
// matters to them, asking a language model first (the system model, then the loaded one) and
// deciding by fixed rules otherwise; a mode whose downloads do not fit on the disk is lowered.
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/DeviceInfo.h"
#include "foundation/Modes.h"

namespace parlwise {

class LLMService;
class TextRefinementProvider;

enum class UsageType { business, casual, creative };
enum class PriorityType { speed, balanced, accuracy };

// Whether a model a mode needs is on disk: speech checkpoints by their weights, language models
// as LLMService::isModelDownloaded has it.
bool isRequiredModelOnDisk(const QString& modelID);

QString rawValue(UsageType usage);
QString rawValue(PriorityType priority);
std::optional<UsageType> usageTypeFromRawValue(const QString& raw);
std::optional<PriorityType> priorityTypeFromRawValue(const QString& raw);
// Localized captions (the English text is the key).
QString caption(UsageType usage);
QString caption(PriorityType priority);

struct DiagnosticResult {
  AppMode mode = AppMode::plainText;
  bool keigo = false;
  QString explanation;
  friend bool operator==(const DiagnosticResult&, const DiagnosticResult&) = default;
};

class ModelDiagnosticService {
 public:
  static constexpr uint64_t kDiskMarginBytes = 1'000'000'000;

  // `freeBytes` reads the free space of the models' volume; the real disk when empty.
  explicit ModelDiagnosticService(std::function<uint64_t()> freeBytes = {});
  const QString& systemPrompt() const { return systemPrompt_; }

  // Always gives a result; never loads a model.
  QCoro::Task<DiagnosticResult> diagnose(UsageType usage, PriorityType priority, DeviceInfo device,
                                         LLMService& llmService, TextRefinementProvider* systemModel = nullptr);

  static QString userPrompt(UsageType usage, PriorityType priority, const DeviceInfo& device);
  static std::optional<DiagnosticResult> parseDiagnosticAnswer(const QString& answer);
  static QString recommendationExplanation(AppMode mode, double memoryGB);
  // The download sizes of the mode's models that are not on disk yet.
  static uint64_t downloadBytesNeeded(AppMode mode);
  static AppMode modeFittingDiskSpace(AppMode mode);
  static AppMode modeFittingDiskSpace(AppMode mode, uint64_t availableBytes);

 private:
  QString systemPrompt_;
  std::function<uint64_t()> freeBytes_;
};

}  // namespace parlwise
