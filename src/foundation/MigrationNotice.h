/*
 * Value types that describe what the start-up migration replaced. The ASR event is exactly one of
 * two removal cases, the LLM event carries one of two kinds, and the notice holds either event or
 * both. A notice can only be built through make, which refuses the empty case, so anyone holding a
 * notice can rely on at least one event being set.
 */
#pragma once
// What the start-up model migration replaced, shown to the user once.
#include <QString>
#include <optional>
#include <variant>

namespace parlwise {

// The variant keeps the two removal cases exclusive. The factories below are the readable way to
// pick one.
struct ASRMigrationEvent {
  struct EngineRemoved {
    QString previousEngine;
    QString fallbackTo;
  };
  struct ModelRemoved {
    QString previousEngine;
    QString previousModel;
    QString fallbackTo;
  };
  // The active alternative decides which text MigrationNotice::description prints.
  std::variant<EngineRemoved, ModelRemoved> value;

  static ASRMigrationEvent engineRemoved(QString previousEngine, QString fallbackTo) {
    return {EngineRemoved{std::move(previousEngine), std::move(fallbackTo)}};
  }
  static ASRMigrationEvent modelRemoved(QString previousEngine, QString previousModel, QString fallbackTo) {
    return {ModelRemoved{std::move(previousEngine), std::move(previousModel), std::move(fallbackTo)}};
  }
};

struct LLMMigrationEvent {
  enum class Kind { migratedToFoundationModels, disabledRefinement };
  Kind kind;
  QString previousID;

  static LLMMigrationEvent migratedToFoundationModels(QString previousID) {
    return {Kind::migratedToFoundationModels, std::move(previousID)};
  }
  static LLMMigrationEvent disabledRefinement(QString previousID) {
    return {Kind::disabledRefinement, std::move(previousID)};
  }
};

class MigrationNotice {
 public:
  // None when neither event is present: a notice always says something.
  static std::optional<MigrationNotice> make(std::optional<ASRMigrationEvent> asrEvent,
                                             std::optional<LLMMigrationEvent> llmEvent);

  const std::optional<ASRMigrationEvent>& asrEvent() const { return asrEvent_; }
  const std::optional<LLMMigrationEvent>& llmEvent() const { return llmEvent_; }

  // A one-line text for log lines; holds identifiers only.
  QString description() const;

 private:
  // Private, so make is the only way to create a notice and the at-least-one-event rule cannot be
  // bypassed.
  MigrationNotice(std::optional<ASRMigrationEvent> asr, std::optional<LLMMigrationEvent> llm)
      : asrEvent_(std::move(asr)), llmEvent_(std::move(llm)) {}
  std::optional<ASRMigrationEvent> asrEvent_;
  std::optional<LLMMigrationEvent> llmEvent_;
};

}  // namespace parlwise
