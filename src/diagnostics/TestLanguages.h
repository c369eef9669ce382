#pragma once
// The 46 languages of the multilingual self-tests (refinement and recognition): one spoken-style
// sentence each and the scripts an answer must show, the two rules that decide a pass, and the
// one language recogniser (CLD2) both tests use.
#include <QList>
#include <QString>
#include <optional>

namespace parlwise {

enum class ScriptKind { latin, cyrillic, greek, arabic, hebrew, devanagari, bengali, tamil, thai, hiragana, katakana, han, hangul };

struct TestLanguage {
  QString code;
  QString sentence;
  QList<ScriptKind> scripts;
};

// 46 rows in table order.
const QList<TestLanguage>& multilingualTestLanguages();

// Equal codes, or equal parts before the first "-"; no detected code never matches.
bool languageCodesMatch(const std::optional<QString>& detected, const QString& expected);
// At least one scalar of `text` in a range of one of the scripts.
bool scriptMatchesLanguage(const QString& text, const QList<ScriptKind>& scripts);
// The dominant language of a text ("ja", "zh-Hant"...); none when nothing is recognised.
std::optional<QString> detectDominantLanguage(const QString& text);

}  // namespace parlwise
