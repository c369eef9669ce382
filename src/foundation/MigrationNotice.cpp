/*
 * Builds migration notices only when at least one event is present, and renders a notice as a
 * one-line summary of the identifiers involved.
 */
#include "foundation/MigrationNotice.h"

namespace parlwise {

std::optional<MigrationNotice> MigrationNotice::make(std::optional<ASRMigrationEvent> asrEvent,
                                                     std::optional<LLMMigrationEvent> llmEvent) {
  if (!asrEvent && !llmEvent) return std::nullopt;
  return MigrationNotice(std::move(asrEvent), std::move(llmEvent));
}

// Example: an engineRemoved event with previous engine x and fallback y, and no LLM event, gives
// "MigrationNotice(asrEvent: engineRemoved(previousEngine: x, fallbackTo: y), llmEvent: none)".
// The multi-argument arg fills all placeholders in one pass, so a "%1" inside an identifier is not
// substituted again.
QString MigrationNotice::description() const {
  QString asr = QStringLiteral("none");
  if (asrEvent_) {
    if (const auto* removed = std::get_if<ASRMigrationEvent::EngineRemoved>(&asrEvent_->value))
      asr = QStringLiteral("engineRemoved(previousEngine: %1, fallbackTo: %2)")
                .arg(removed->previousEngine, removed->fallbackTo);
    else if (const auto* model = std::get_if<ASRMigrationEvent::ModelRemoved>(&asrEvent_->value))
      asr = QStringLiteral("modelRemoved(previousEngine: %1, previousModel: %2, fallbackTo: %3)")
                .arg(model->previousEngine, model->previousModel, model->fallbackTo);
  }
  QString llm = QStringLiteral("none");
  // Any kind other than migratedToFoundationModels prints as disabledRefinement.
  if (llmEvent_)
    llm = QStringLiteral("%1(previousID: %2)")
              .arg(llmEvent_->kind == LLMMigrationEvent::Kind::migratedToFoundationModels
                       ? QStringLiteral("migratedToFoundationModels")
                       : QStringLiteral("disabledRefinement"),
                   llmEvent_->previousID);
  return QStringLiteral("MigrationNotice(asrEvent: %1, llmEvent: %2)").arg(asr, llm);
}

}  // namespace parlwise
