#pragma once
// Words of a text with their Latin transcription: MeCab with IPAdic readings for Japanese,
// ICU word boundaries and ICU transliteration for everything else.
#include <QString>

#include <optional>
#include <vector>

namespace parlwise {

struct Word {
  QString text;
  std::optional<QString> latinTranscription;
};

enum class TokenizerLocale { Japanese, Current };

// Japanese words are cut by MeCab; a word its dictionary reads gets that reading in Latin
// letters. Spaces and punctuation are not words.
std::vector<Word> tokenizeWords(const QString& text, TokenizerLocale locale);

// Any script to Latin letters.
QString transliterateToLatin(const QString& text);
// Accents and length marks removed.
QString stripDiacritics(const QString& text);

// True when MeCab and its dictionary could be loaded.
bool japaneseTokenizerAvailable();

}  // namespace parlwise
