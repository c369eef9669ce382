/*
 * Wires AppState to its DictationState and supplies the dictation languages: the full table, or
 * the part that a speech engine accepts.
 */
#include "app/state/AppState.h"

#include "foundation/SpeechAnalyzerSupport.h"

namespace parlwise {

AppState::AppState(QObject* parent) : QObject(parent) {
  // The properties that read through to dictation_ can notify only because these signals are
  // forwarded. A write made directly on the DictationState therefore still reaches AppState's
  // listeners.
  connect(&dictation_, &DictationState::recordingStateChanged, this, &AppState::recordingStateChanged);
  connect(&dictation_, &DictationState::isHandsFreeChanged, this, &AppState::isHandsFreeChanged);
  connect(&dictation_, &DictationState::transcribedTextChanged, this, &AppState::transcribedTextChanged);
  connect(&dictation_, &DictationState::streamingTextChanged, this, &AppState::streamingTextChanged);
  connect(&dictation_, &DictationState::audioLevelChanged, this, &AppState::audioLevelChanged);
}

const QVector<LanguageOption>& languageTable() {
  // Built once, on first use, and the same instance is returned each time. Rows follow the
  // languages' English names (Chinese before Croatian), not their codes or the native names shown.
  static const QVector<LanguageOption> table = {
      {"ar", QString::fromUtf8("العربية")},       {"bn", QString::fromUtf8("বাংলা")},
      {"bg", QString::fromUtf8("Български")},     {"ca", QString::fromUtf8("Català")},
      {"zh", QString::fromUtf8("中文")},          {"hr", QString::fromUtf8("Hrvatski")},
      {"cs", QString::fromUtf8("Čeština")},       {"da", QString::fromUtf8("Dansk")},
      {"nl", QString::fromUtf8("Nederlands")},    {"en", QString::fromUtf8("English")},
      {"et", QString::fromUtf8("Eesti")},         {"tl", QString::fromUtf8("Filipino")},
      {"fi", QString::fromUtf8("Suomi")},         {"fr", QString::fromUtf8("Français")},
      {"de", QString::fromUtf8("Deutsch")},       {"el", QString::fromUtf8("Ελληνικά")},
      {"he", QString::fromUtf8("עברית")},         {"hi", QString::fromUtf8("हिन्दी")},
      {"hu", QString::fromUtf8("Magyar")},        {"id", QString::fromUtf8("Bahasa Indonesia")},
      {"it", QString::fromUtf8("Italiano")},      {"ja", QString::fromUtf8("日本語")},
      {"ko", QString::fromUtf8("한국어")},        {"lv", QString::fromUtf8("Latviešu")},
      {"lt", QString::fromUtf8("Lietuvių")},      {"mk", QString::fromUtf8("Македонски")},
      {"ms", QString::fromUtf8("Bahasa Melayu")}, {"nb", QString::fromUtf8("Norsk Bokmål")},
      {"fa", QString::fromUtf8("فارسی")},         {"pl", QString::fromUtf8("Polski")},
      {"pt", QString::fromUtf8("Português")},     {"ro", QString::fromUtf8("Română")},
      {"ru", QString::fromUtf8("Русский")},       {"sr", QString::fromUtf8("Српски")},
      {"sk", QString::fromUtf8("Slovenčina")},    {"sl", QString::fromUtf8("Slovenščina")},
      {"es", QString::fromUtf8("Español")},       {"sw", QString::fromUtf8("Kiswahili")},
      {"sv", QString::fromUtf8("Svenska")},       {"ta", QString::fromUtf8("தமிழ்")},
      {"th", QString::fromUtf8("ไทย")},           {"tr", QString::fromUtf8("Türkçe")},
      {"uk", QString::fromUtf8("Українська")},    {"ur", QString::fromUtf8("اردو")},
      {"vi", QString::fromUtf8("Tiếng Việt")},
  };
  return table;
}

// An exact code match: a string such as "pt_BR" is found only if the supported list holds that
// exact string.
bool isSpeechAnalyzerLanguage(const QString& code) { return speechAnalyzerSupportedLanguages().contains(code); }

QVector<LanguageOption> languageOptions(const QString& engineID) {
  // Every engine except "apple_v2" gets a copy of the whole table.
  if (engineID != QLatin1String("apple_v2")) return languageTable();
  QVector<LanguageOption> out;
  // Filtering keeps table order: if the analyser accepted "ja" and "en", the result would be
  // English, then 日本語.
  for (const auto& row : languageTable())
    if (isSpeechAnalyzerLanguage(row.code)) out.push_back(row);
  return out;
}

}  // namespace parlwise
