#pragma once
// The setup advisor: from what the user writes and values, and the machine, a recommended
// mode, asked of a language model when one can answer and decided by rule otherwise, then
// lowered while the mode's missing models would not fit on the disk. Main thread.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "foundation/Modes.h"

namespace parlwise {

class LLMService;
class TextRefinementProvider;

enum class UsageType { business, casual, creative };
enum class PriorityType { speed, balanced, accuracy };

QString rawValue(UsageType usage);
QString rawValue(PriorityType priority);
QString localizedDescription(UsageType usage);
QString localizedDescription(PriorityType priority);

struct DiagnosticResult {
  AppMode mode = AppMode::plainText;
  bool keigo = false;
  QString explanation;
  bool operator==(const DiagnosticResult&) const = default;
};

// The machine as the advisor describes it.
struct DiagnosticDevice {
  QString modelName;
  double memoryGB = 0;
  QString osVersion;
  // This machine: the DMI product name, the physical memory, the distribution's name.
  static DiagnosticDevice current();
};

class ModelDiagnosticService {
 public:
  // What the disk rule needs; the defaults read the real disk and model folders.
  struct Disk {
    std::function<uint64_t()> freeBytes;
    std::function<uint64_t(AppMode)> bytesNeeded;
    static Disk system();
  };

  explicit ModelDiagnosticService(QString systemPrompt, Disk disk = Disk::system());
  static QString advisorPrompt();
  const QString& systemPrompt() const { return systemPrompt_; }

  // Never fails: without a usable answer the rules decide.
  QCoro::Task<DiagnosticResult> diagnose(UsageType usage, PriorityType priority, DiagnosticDevice device,
                                         LLMService* llmService, TextRefinementProvider* provider);

  static QString userPrompt(UsageType usage, PriorityType priority, const DiagnosticDevice& device);
  static std::optional<DiagnosticResult> parseDiagnosticAnswer(const QString& answer);
  static DiagnosticResult ruleResult(UsageType usage, PriorityType priority, double memoryGB);
  static QString recommendationExplanation(AppMode mode, double memoryGB);
  AppMode modeFittingDiskSpace(AppMode mode) const;

 private:
  QString systemPrompt_;
  Disk disk_;
};

}  // namespace parlwise
