/*
 * Converts ModelPreset to and from a JSON object with one key per field. fromJson rejects the
 * whole preset if any required key is missing or has the wrong type, or if the id does not parse
 * as a UUID. toJson writes every key, including llmRemoveFillers.
 */
#include "foundation/ModelPreset.h"

#include <QJsonObject>

#include "foundation/JsonCoding.h"

namespace parlwise {

std::optional<ModelPreset> ModelPreset::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto id = json::parseUuid(o.value(QLatin1String("id")));
  const auto name = json::requiredString(o, "name");
  const auto asrEngine = json::requiredString(o, "asrEngine");
  const auto asrModelName = json::requiredString(o, "asrModelName");
  const auto asrModelRepo = json::requiredString(o, "asrModelRepo");
  const auto useLLMRefinement = json::requiredBool(o, "useLLMRefinement");
  const auto llmModelID = json::requiredString(o, "llmModelID");
  const auto llmConvertToKeigo = json::requiredBool(o, "llmConvertToKeigo");
  const auto llmTranslateToTarget = json::requiredBool(o, "llmTranslateToTarget");
  const auto llmTargetLanguage = json::requiredString(o, "llmTargetLanguage");
  // This is the only key that may be absent; a missing value reads as true, matching the field's
  // default.
  const auto llmRemoveFillers = json::optionalBool(o, "llmRemoveFillers", true);
  const auto llmUseCustomPrompt = json::requiredBool(o, "llmUseCustomPrompt");
  const auto llmCustomPrompt = json::requiredString(o, "llmCustomPrompt");
  // Any single failure discards the whole preset, so a partial preset is never returned.
  if (!id || !name || !asrEngine || !asrModelName || !asrModelRepo || !useLLMRefinement || !llmModelID ||
      !llmConvertToKeigo || !llmTranslateToTarget || !llmTargetLanguage || !llmRemoveFillers ||
      !llmUseCustomPrompt || !llmCustomPrompt)
    return std::nullopt;
  // Aggregate initialisation follows the field order in ModelPreset.h. Reordering fields there
  // would silently hand values to neighbouring fields of the same type.
  return ModelPreset{*id,
                     *name,
                     *asrEngine,
                     *asrModelName,
                     *asrModelRepo,
                     *useLLMRefinement,
                     *llmModelID,
                     *llmConvertToKeigo,
                     *llmTranslateToTarget,
                     *llmTargetLanguage,
                     *llmRemoveFillers,
                     *llmUseCustomPrompt,
                     *llmCustomPrompt};
}

QJsonValue ModelPreset::toJson() const {
  return QJsonObject{
      {QStringLiteral("id"), json::uuidText(id)},
      {QStringLiteral("name"), name},
      {QStringLiteral("asrEngine"), asrEngine},
      {QStringLiteral("asrModelName"), asrModelName},
      {QStringLiteral("asrModelRepo"), asrModelRepo},
      {QStringLiteral("useLLMRefinement"), useLLMRefinement},
      {QStringLiteral("llmModelID"), llmModelID},
      {QStringLiteral("llmConvertToKeigo"), llmConvertToKeigo},
      {QStringLiteral("llmTranslateToTarget"), llmTranslateToTarget},
      {QStringLiteral("llmTargetLanguage"), llmTargetLanguage},
      {QStringLiteral("llmRemoveFillers"), llmRemoveFillers},
      {QStringLiteral("llmUseCustomPrompt"), llmUseCustomPrompt},
      {QStringLiteral("llmCustomPrompt"), llmCustomPrompt},
  };
}

}  // namespace parlwise
