/*
 * Funnels user-requested loads through one gate. loadLLM and loadASR each work out a memory
 * estimate, the label of the other side's loaded model and a way to unload it, then hand these
 * with a load step to loadWithMemoryCheck. That method refuses to start while isLoadingAny is set.
 * If the load would push use past three quarters of physical memory, it publishes a question as
 * memoryConfirmation. The first answer callback to run resumes the waiting load through Answer.
 */
#include "coordination/MLXEngineCoordinator.h"

#include <QCoreApplication>
#include <QPointer>
#include <coroutine>

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "foundation/Log.h"
#include "foundation/async/Cancellation.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "foundation/ProcessMemory.h"

PARLWISE_DEFINE_LOG(lcMLXCoordinator, "MLXCoordinator")

namespace parlwise {
namespace {

// Parses the registry entry's active-memory text, so "~2 GB" gives 2,000,000,000 bytes. A model
// the registry lacks gives 0, and a zero estimate skips the memory check entirely.
uint64_t speechModelEstimate(ASREngine engine, const QString& modelID) {
  const SpeechModelEntry* entry = EngineRegistry::row(engine).model(modelID);
  return entry ? parseSizeString(entry->activeMemory) : 0;
}

// One answer to a question, handed from the view's callback to the waiting load.
struct Answer {
  std::coroutine_handle<> waiter;
  std::optional<bool> value;
  // Only the first answer counts; later calls are ignored. The handle is exchanged out before
  // resuming, so a second call cannot resume the frame again. An answer given before the load
  // awaits finds no waiter, and await_ready then lets the load continue without suspending.
  void give(bool yes) {
    if (value) return;
    value = yes;
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }
};

// Holds no owning pointer: the waiting frame owns the answer, and a temporary with a
// destructor inside co_await is destroyed twice by some compilers.
struct AnswerAwaiter {
  Answer* answer;
  bool await_ready() const noexcept { return answer->value.has_value(); }
  void await_suspend(std::coroutine_handle<> h) { answer->waiter = h; }
  bool await_resume() const noexcept { return *answer->value; }
};

}  // namespace

namespace {

QString describe(CoordinatorError::Code code) {
  switch (code) {
    case CoordinatorError::Code::loadInProgress:
      return QCoreApplication::translate("CoordinatorError", "Another model is currently loading. Please wait.");
    case CoordinatorError::Code::cancelledByUser:
      return QCoreApplication::translate("CoordinatorError", "Model loading cancelled.");
  }
  return {};
}

}  // namespace

CoordinatorError::CoordinatorError(Code code) : CodedError(code, describe(code)) {}

MLXEngineCoordinator::MemoryProbe MLXEngineCoordinator::MemoryProbe::system() {
  return {residentMemoryBytes, physicalMemoryBytes()};
}

MLXEngineCoordinator::MLXEngineCoordinator(LLMService& llmService, ASRBenchmarkService& asrService,
                                           MemoryProbe memory, QObject* parent)
    : QObject(parent), llmService_(llmService), asrService_(asrService), memory_(std::move(memory)) {}

QCoro::Task<> MLXEngineCoordinator::loadLLM(QString modelID) {
  const LLMModelInfo* entry = llmCatalogEntry(modelID);
  const uint64_t estimate = entry ? parseSizeString(entry->activeMemory) : 0;
  const std::optional<ASREngine> speechEngine = asrService_.activeEngine();
  const QString label = asrService_.activeModelLabel();
  // Only an active engine with a non-empty label counts as something to offer unloading. Without
  // one, no memory question is asked.
  const std::optional<QString> other = speechEngine && !label.isEmpty() ? std::optional(label) : std::nullopt;
  QPointer<MLXEngineCoordinator> self(this);
  // Guarded by QPointer because it runs only after the user answers, and the coordinator may be
  // gone by then.
  auto unloadOther = [self, speechEngine] {
    if (!self) return;
    // The question named the Core ML model, so a yes frees that one too.
    if (speechEngine == ASREngine::qwenCoreML) {
      self->asrService_.unloadAll();
      return;
    }
    self->asrService_.unloadQwen();
    self->asrService_.unloadCohere();
  };
  auto load = [this, modelID]() -> QCoro::Task<> { co_await llmService_.loadModel(modelID, true); };
  co_await loadWithMemoryCheck(estimate, other, std::move(unloadOther), std::move(load));
}

QCoro::Task<> MLXEngineCoordinator::loadASR(ASREngine engine, QString modelID) {
  // Throws before isLoadingAny is touched, so a missing module leaves nothing to undo.
  if (!asrService_.engine(engine))
    throw ASRBenchmarkError(ASRBenchmarkError::Code::moduleNotAvailable, EngineRegistry::row(engine).moduleName);

  std::optional<QString> other;
  // A loaded language model outside the catalog has no label, so other stays empty and no question
  // is asked.
  if (const auto& loaded = llmService_.loadedModelID())
    if (const LLMModelInfo* entry = llmCatalogEntry(*loaded)) other = entry->label;
  QPointer<MLXEngineCoordinator> self(this);
  auto unloadOther = [self] {
    if (self) self->llmService_.unloadModel(true);
  };
  auto load = [this, engine, modelID]() -> QCoro::Task<> {
    auto loading = asrService_.loadEngine(engine, modelID);
    co_await std::move(loading);
  };
  co_await loadWithMemoryCheck(speechModelEstimate(engine, modelID), other, std::move(unloadOther), std::move(load));
}

QCoro::Task<> MLXEngineCoordinator::loadWithMemoryCheck(uint64_t estimatedBytes,
                                                        std::optional<QString> otherModelName,
                                                        std::function<void()> unloadOther,
                                                        std::function<QCoro::Task<>()> load) {
  // The flag is set before the first suspension. A second call made while this one waits on the
  // user or on the load therefore throws instead of queueing.
  if (isLoadingAny_) throw CoordinatorError(CoordinatorError::Code::loadInProgress);
  setIsLoadingAny(true);
  QPointer<MLXEngineCoordinator> self(this);

  if (estimatedBytes > 0 && otherModelName) {
    const uint64_t current = memory_.activeMemory ? memory_.activeMemory() : 0;
    const uint64_t needed = current + estimatedBytes;
    // Example: 16,000,000,000 bytes of physical memory give a threshold of 12,000,000,000. A
    // resident size of 9 GB plus a 4 GB estimate needs 13 GB, which exceeds it and triggers the
    // question. A probe with no activeMemory function counts current use as 0.
    const auto threshold = static_cast<uint64_t>(static_cast<double>(memory_.physicalMemory) * memoryThresholdRatio);
    if (needed > threshold) {
      qCCritical(lcMLXCoordinator, "Memory pressure: current=%lluMB, estimated=%lluMB, threshold=%lluMB",
                 static_cast<unsigned long long>(current / 1'000'000),
                 static_cast<unsigned long long>(estimatedBytes / 1'000'000),
                 static_cast<unsigned long long>(threshold / 1'000'000));
      const QString message =
          tr("Not enough memory to load this model. Unload \"%1\" to free memory?").arg(*otherModelName);
      const bool confirmed = co_await requestUserConfirmation(message);
      // The coordinator was destroyed while the question was open, so only the error is raised and
      // no member is touched.
      if (!self) throw CancellationError();
      if (!confirmed) {
        setIsLoadingAny(false);
        throw CoordinatorError(CoordinatorError::Code::cancelledByUser);
      }
      unloadOther();
      qCInfo(lcMLXCoordinator, "Unloaded %s to free memory", qPrintable(*otherModelName));
    }
  }

  // The flag is cleared on both success and failure, provided the coordinator still exists after
  // the load.
  try {
    co_await load();
  } catch (...) {
    if (self) setIsLoadingAny(false);
    throw;
  }
  if (self) setIsLoadingAny(false);
}

QCoro::Task<bool> MLXEngineCoordinator::requestUserConfirmation(QString message) {
  auto answer = std::make_shared<Answer>();
  QPointer<MLXEngineCoordinator> self(this);
  // Each answer copies what it needs first: clearing the question frees the callbacks.
  auto answerWith = [self, answer](bool yes) {
    return [self, answer, yes] {
      const auto keep = answer;
      const QPointer<MLXEngineCoordinator> coordinator = self;
      if (coordinator) coordinator->setMemoryConfirmation(nullptr);
      keep->give(yes);
    };
  };
  auto question = std::make_shared<const MemoryConfirmation>(
      MemoryConfirmation{QUuid::createUuid(), message, answerWith(true), answerWith(false)});
  setMemoryConfirmation(question);
  // With no presenter, or one that cannot show the question, the question is declined at once. The
  // answer is then already set, and the await below does not suspend.
  if (!presenter_ || !presenter_->presentMemoryQuestion(question)) {
    qCInfo(lcMLXCoordinator, "Memory question declined: nothing shows it");
    question->onCancel();
  }
  const bool confirmed = co_await AnswerAwaiter{answer.get()};
  co_return confirmed;
}

void MLXEngineCoordinator::setQuestionPresenter(MemoryQuestionPresenter* presenter) {
  presenter_ = presenter;
  if (presenter_) return;
  // Copies the pointer first because onCancel clears memoryConfirmation_, which would otherwise
  // free the callback while it runs.
  if (const auto pending = memoryConfirmation_) pending->onCancel();
}

void MLXEngineCoordinator::setIsLoadingAny(bool loading) {
  // Emits only on a real change, so listeners see one notification per transition.
  if (isLoadingAny_ == loading) return;
  isLoadingAny_ = loading;
  emit isLoadingAnyChanged();
}

void MLXEngineCoordinator::setMemoryConfirmation(std::shared_ptr<const MemoryConfirmation> confirmation) {
  if (memoryConfirmation_ == confirmation) return;
  memoryConfirmation_ = std::move(confirmation);
  emit memoryConfirmationChanged();
}

}  // namespace parlwise
