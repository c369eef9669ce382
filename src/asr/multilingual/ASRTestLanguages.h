#pragma once
// The languages of the recognition self-test: one spoken-style sentence each and the scripts
// its transcription must show, with the two rules that decide a pass.
#include <QList>
#include <QString>
#include <optional>

namespace parlwise {

enum class ExpectedScript { latin, cyrillic, greek, arabic, hebrew, devanagari, bengali, tamil, thai, hiragana, katakana, han, hangul };

struct ASRTestLanguage {
  QString code;
  QString sentence;
  QList<ExpectedScript> scripts;
};

// 46 rows in table order.
const QList<ASRTestLanguage>& asrTestLanguages();

// Equal codes, or equal parts before the first "-"; no detected code never matches.
bool languageCodesMatch(const std::optional<QString>& detected, const QString& expected);
// At least one scalar of `text` in a range of one of the scripts.
bool scriptMatchesLanguage(const QString& text, const QList<ExpectedScript>& scripts);

}  // namespace parlwise
