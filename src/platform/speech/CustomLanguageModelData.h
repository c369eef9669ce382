#pragma once
// Custom language models for the recogniser: the training data (phrases with counts) is
// exported to a file, then prepared into a model folder that a recognition request names.
#include <QString>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

class CustomLanguageModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PhraseCount {
  QString phrase;
  int count = 0;
};

// What one phrase may put into a prepared model: its first characters only.
inline constexpr qsizetype kMaxPhraseCharacters = 200;

struct CustomLanguageModelData {
  QString locale;
  QString identifier;
  QString version;
  std::vector<PhraseCount> phraseCounts;

  // Throws CustomLanguageModelError when the file cannot be written.
  void exportTo(const QString& path) const;
  static CustomLanguageModelData read(const QString& path);
};

// Builds the model folder named by `configuration` from exported training data: an n-gram
// model over the phrases' words that the locale's dictionary knows, and the phrases' written
// forms. Blocking; throws CustomLanguageModelError.
void prepareCustomLanguageModel(const QString& trainingDataPath, const QString& clientIdentifier,
                                const SpeechLanguageModelConfiguration& configuration);

// The files inside a prepared model folder.
QString customModelArpaPath(const SpeechLanguageModelConfiguration& configuration);
QString customModelPhrasesPath(const SpeechLanguageModelConfiguration& configuration);

// Lower-case words of a phrase as the recogniser spells them.
std::vector<std::string> recognizerWords(const QString& phrase);

// A back-off trigram model in ARPA text from weighted word sequences (absolute discounting).
struct WeightedSentence {
  std::vector<std::string> words;
  int count = 1;
};
std::string buildArpaModel(const std::vector<WeightedSentence>& sentences);

// Replaces recognised word sequences of known phrases by the phrases as written.
class PhraseRewriter {
 public:
  PhraseRewriter() = default;
  explicit PhraseRewriter(const std::vector<QString>& phrases);
  static PhraseRewriter load(const QString& phrasesPath);
  std::string rewrite(const std::string& hypothesis) const;
  bool empty() const { return phrases_.empty(); }

 private:
  std::vector<std::pair<std::vector<std::string>, std::string>> phrases_;  // longest first
};

}  // namespace parlwise
