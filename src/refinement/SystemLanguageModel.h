#pragma once
// The system's own language model: a GGUF that the system installs at a fixed XDG data path
// ("parlwise/system-language-model.gguf" in $XDG_DATA_HOME or $XDG_DATA_DIRS), run through
// llama.cpp. Absent, it reports itself unavailable with the reason. Main thread only.
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

#include "foundation/CodedError.h"

namespace parlwise {

class LlamaCppEngine;

// The language-model identifier that selects the system model in the settings.
inline constexpr char kSystemLanguageModelID[] = "apple-intelligence";

enum class SystemLanguageModelErrorCode { unavailable, noAnswer };

class SystemLanguageModelError : public CodedError<SystemLanguageModelErrorCode> {
 public:
  explicit SystemLanguageModelError(Code code);
};

class SystemLanguageModel {
 public:
  static constexpr const char* kRelativePath = "parlwise/system-language-model.gguf";

  SystemLanguageModel();
  ~SystemLanguageModel();

  // The installed file, or none.
  static std::optional<QString> installedModelPath();
  bool isAvailable() const { return installedModelPath().has_value(); }
  // Why it is unavailable; empty while available.
  QString unavailableReason() const;

  // One answer to `prompt` under `instructions`, trimmed; the model is loaded on first use and
  // kept. Throws SystemLanguageModelError, or what the load throws.
  QCoro::Task<QString> respond(QString instructions, QString prompt);

 private:
  std::shared_ptr<LlamaCppEngine> engine_;
};

}  // namespace parlwise
