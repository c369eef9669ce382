#pragma once
// The classic recogniser's custom language model, reached through plain text pairs: its
// replacement-pair type and the dictionary's share a name and may not meet in one file.
#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

class CustomLanguageModelService;

namespace customlm {

using HintPairs = QList<QPair<QString, QString>>;  // source, target

std::shared_ptr<CustomLanguageModelService> makeService(const QString& clientIdentifier);
void prepare(CustomLanguageModelService& service, const HintPairs& pairs, const QString& language);
std::optional<SpeechLanguageModelConfiguration> readyConfiguration(CustomLanguageModelService& service,
                                                                   const HintPairs& pairs, const QString& language);

}  // namespace customlm
}  // namespace parlwise
