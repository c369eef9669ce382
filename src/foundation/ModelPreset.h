/*
 * A plain value type for a saved preset, with JSON conversion and field-wise equality. It is
 * registered as a Qt meta-type so it can be carried in a QVariant.
 */
#pragma once
// A named snapshot of the speech-model choice and the refinement options.
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <optional>

namespace parlwise {

struct ModelPreset {
  QUuid id;
  QString name;
  QString asrEngine;
  QString asrModelName;
  QString asrModelRepo;
  bool useLLMRefinement = false;
  QString llmModelID;
  bool llmConvertToKeigo = false;
  bool llmTranslateToTarget = false;
  QString llmTargetLanguage;
  bool llmRemoveFillers = true;
  bool llmUseCustomPrompt = false;
  QString llmCustomPrompt;

  static std::optional<ModelPreset> fromJson(const QJsonValue& value);
  QJsonValue toJson() const;

  // The comparison covers every field, id included, so two presets with identical settings but
  // different ids are unequal.
  friend bool operator==(const ModelPreset&, const ModelPreset&) = default;
};

}  // namespace parlwise

Q_DECLARE_METATYPE(parlwise::ModelPreset)
