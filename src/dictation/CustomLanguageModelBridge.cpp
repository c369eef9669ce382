/*
 * Passes the dictionary's source/target pairs to the custom language model service, converting
 * them to its replacement pair type on every call.
 */
#include "dictation/CustomLanguageModelBridge.h"

#include "audio/CustomLanguageModelService.h"

namespace parlwise::customlm {

namespace {
// Keeps the order and any duplicates; an empty list gives an empty list.
QList<ReplacementPair> toPairs(const HintPairs& pairs) {
  QList<ReplacementPair> result;
  result.reserve(pairs.size());
  for (const auto& [source, target] : pairs) result.append(ReplacementPair{source, target});
  return result;
}
}  // namespace

std::shared_ptr<CustomLanguageModelService> makeService(const QString& clientIdentifier) {
  return std::make_shared<CustomLanguageModelService>(clientIdentifier);
}

void prepare(CustomLanguageModelService& service, const HintPairs& pairs, const QString& language) {
  service.prepareModel(toPairs(pairs), language);
}

std::optional<SpeechLanguageModelConfiguration> readyConfiguration(CustomLanguageModelService& service,
                                                                   const HintPairs& pairs, const QString& language) {
  return service.readyConfiguration(toPairs(pairs), language);
}

}  // namespace parlwise::customlm
