#pragma once
// The one door for user-requested loads of the language model and the own speech models:
// one load at a time, and a question before a second large model would crowd memory.
// Main thread only.
#include <QCoro/QCoroTask>
#include "foundation/CodedError.h"
#include <QObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Modes.h"

namespace parlwise {

class ASRBenchmarkService;
class LLMService;

enum class CoordinatorErrorCode { loadInProgress, cancelledByUser };

class CoordinatorError : public CodedError<CoordinatorErrorCode> {
 public:
  explicit CoordinatorError(Code code);
};

// The pending question; the view calls exactly one of the two answers, once.
struct MemoryConfirmation {
  QUuid id;
  QString message;
  std::function<void()> onConfirm;
  std::function<void()> onCancel;
};

// Shows the pending question to the user. Returns false when nothing can show it now; the
// coordinator then declines at once. Every way of closing what it shows must call one answer.
class MemoryQuestionPresenter {
 public:
  virtual ~MemoryQuestionPresenter() = default;
  virtual bool presentMemoryQuestion(std::shared_ptr<const MemoryConfirmation> question) = 0;
};

class MLXEngineCoordinator : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoadingAny READ isLoadingAny NOTIFY isLoadingAnyChanged)

 public:
  // Where the memory figures come from; the defaults read the kernel. The runtime's active
  // memory is taken as the process's resident size.
  struct MemoryProbe {
    std::function<uint64_t()> activeMemory;
    uint64_t physicalMemory = 0;
    static MemoryProbe system();
  };

  static constexpr double memoryThresholdRatio = 0.75;

  MLXEngineCoordinator(LLMService& llmService, ASRBenchmarkService& asrService,
                       MemoryProbe memory = MemoryProbe::system(), QObject* parent = nullptr);

  bool isLoadingAny() const { return isLoadingAny_; }
  // Null when no question is pending. Hold the pointer while calling an answer.
  std::shared_ptr<const MemoryConfirmation> memoryConfirmation() const { return memoryConfirmation_; }
  uint64_t physicalMemory() const { return memory_.physicalMemory; }
  // Without a presenter, or when it cannot show a question, the question is declined: a load
  // never waits on an answer nobody can give. Detaching declines a pending question.
  void setQuestionPresenter(MemoryQuestionPresenter* presenter);
  MemoryQuestionPresenter* questionPresenter() const { return presenter_; }

  // Each throws CoordinatorError when refused or declined, else the load's own error.
  QCoro::Task<> loadLLM(QString modelID);
  // Through the speech service's loadEngine(); an engine this build lacks fails with
  // ASRBenchmarkError(moduleNotAvailable) before anything changes.
  QCoro::Task<> loadASR(ASREngine engine, QString modelID);
  QCoro::Task<> loadQwenASR(QString modelID) { return loadASR(ASREngine::qwen, std::move(modelID)); }
  QCoro::Task<> loadCohereASR(QString modelID) { return loadASR(ASREngine::cohere, std::move(modelID)); }

 signals:
  void isLoadingAnyChanged();
  void memoryConfirmationChanged();

 private:
  QCoro::Task<> loadWithMemoryCheck(uint64_t estimatedBytes, std::optional<QString> otherModelName,
                                    std::function<void()> unloadOther, std::function<QCoro::Task<>()> load);
  QCoro::Task<bool> requestUserConfirmation(QString message);
  void setIsLoadingAny(bool loading);
  void setMemoryConfirmation(std::shared_ptr<const MemoryConfirmation> confirmation);

  LLMService& llmService_;
  ASRBenchmarkService& asrService_;
  MemoryProbe memory_;
  bool isLoadingAny_ = false;
  std::shared_ptr<const MemoryConfirmation> memoryConfirmation_;
  MemoryQuestionPresenter* presenter_ = nullptr;
};

}  // namespace parlwise
