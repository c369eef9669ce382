/*
 * Runs the model file found at kRelativePath in the generic data folders through a LlamaCppEngine.
 * The engine is loaded lazily on the first respond and kept for later calls. It is unloaded when
 * the object is destroyed. Failures surface as SystemLanguageModelError with a coded, translated
 * message.
 */
#include "refinement/SystemLanguageModel.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "refinement/llamacpp/LlamaCppEngine.h"

namespace parlwise {
namespace {

// The answer's length is the model's to decide, within the context.
constexpr int kMaximumAnswerTokens = 1024;

QString describe(SystemLanguageModelErrorCode code) {
  switch (code) {
    case SystemLanguageModelErrorCode::unavailable:
      return QCoreApplication::translate("SystemLanguageModel", "The system language model is not installed.");
    case SystemLanguageModelErrorCode::noAnswer:
      return QCoreApplication::translate("SystemLanguageModel", "The system language model gave no answer.");
  }
  // Any code without a case gets an empty message.
  return {};
}

}  // namespace

SystemLanguageModelError::SystemLanguageModelError(Code code) : CodedError(code, describe(code)) {}

SystemLanguageModel::SystemLanguageModel() = default;
SystemLanguageModel::~SystemLanguageModel() {
  if (engine_) engine_->unload();
}

std::optional<QString> SystemLanguageModel::installedModelPath() {
  // Returns the first match across the generic data locations; an empty result means the file is
  // not installed.
  const QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String(kRelativePath));
  if (path.isEmpty()) return std::nullopt;
  return path;
}

QString SystemLanguageModel::unavailableReason() const {
  if (isAvailable()) return {};
  return QCoreApplication::translate("SystemLanguageModel",
                                     "No system language model is installed (%1 in the data folders).")
      .arg(QLatin1String(kRelativePath));
}

QCoro::Task<QString> SystemLanguageModel::respond(QString instructions, QString prompt) {
  // The path is looked up on every call, so a file removed since loading makes respond throw even
  // with an engine still loaded.
  const std::optional<QString> path = installedModelPath();
  if (!path) throw SystemLanguageModelError(SystemLanguageModelErrorCode::unavailable);
  if (!engine_ || !engine_->isAvailable()) {
    auto engine = std::make_shared<LlamaCppEngine>();
    auto loading = engine->loadFile(QStringLiteral("apple-intelligence"), *path);
    co_await std::move(loading);
    // engine_ is set only after loading finishes, so a load cut short never replaces the engine
    // already held.
    engine_ = std::move(engine);
  }
  // The local shared pointer keeps this engine alive across the await even if engine_ is replaced
  // meanwhile.
  const std::shared_ptr<LlamaCppEngine> engine = engine_;
  auto answering = engine->chat(std::move(instructions), std::move(prompt), kMaximumAnswerTokens);
  const std::optional<QString> answer = co_await std::move(answering);
  if (!answer) throw SystemLanguageModelError(SystemLanguageModelErrorCode::noAnswer);
  co_return answer->trimmed();
}

}  // namespace parlwise
