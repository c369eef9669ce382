#pragma once
// The speech-recognition service of the own models: which engine is active, what it is told
// about the dictation, and transcription through it.
#include <QCoro/QCoroTask>
#include "foundation/CodedError.h"
#include <QObject>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/TranscriptionEngine.h"
#include "foundation/Modes.h"
#include "refinement/LLMRefinementOptions.h"

namespace parlwise {

enum class ASRBenchmarkErrorCode { modelNotLoaded, moduleNotAvailable };

class ASRBenchmarkError : public CodedError<ASRBenchmarkErrorCode> {
 public:
  // "<name> model is not loaded." / "<name> module is not available in this build."
  ASRBenchmarkError(Code code, const QString& name);
};

class ASRBenchmarkService : public QObject {
  Q_OBJECT
 public:
  explicit ASRBenchmarkService(QObject* parent = nullptr) : QObject(parent) {}

  std::optional<ASREngine> activeEngine() const { return activeEngine_; }
  // The engine that a loaded own model runs on; none unloads.
  void setActiveEngine(std::optional<ASREngine> engine, std::shared_ptr<TranscriptionEngine> implementation);
  // Label of the active engine's loaded model; "" without one.
  QString activeModelLabel() const;

  // Each unloads that engine when it is the one held and then clears activeEngine.
  void unloadQwen();
  void unloadCohere();
  // Unloads whatever engine is held; activeEngine becomes absent.
  void unloadAll();

  const QStringList& promptHintWords() const { return promptHintWords_; }
  void setPromptHintWords(const QStringList& words) { promptHintWords_ = words; }
  const std::optional<LLMRefinementOptions>& refinementOptions() const { return refinementOptions_; }
  void setRefinementOptions(const std::optional<LLMRefinementOptions>& options) { refinementOptions_ = options; }

  // Throws ASRBenchmarkError(modelNotLoaded) without an active engine; else the engine's errors.
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language);

 signals:
  void activeEngineChanged();

 private:
  void unload(ASREngine engine);

  std::optional<ASREngine> activeEngine_;
  std::shared_ptr<TranscriptionEngine> engine_;
  QStringList promptHintWords_;
  std::optional<LLMRefinementOptions> refinementOptions_;
};

}  // namespace parlwise
