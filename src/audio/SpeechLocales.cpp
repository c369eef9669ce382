/*
 * Maps the application's language codes to speech locales through a fixed table that is built
 * once, on first use.
 */
#include "audio/SpeechLocales.h"

#include <QHash>

namespace parlwise {

QString speechLocaleIdentifier(const QString& languageCode) {
  static const QHash<QString, QString> table = {
      {"ar", "ar-SA"}, {"bg", "bg-BG"}, {"bn", "bn-IN"}, {"ca", "ca-ES"}, {"cs", "cs-CZ"}, {"da", "da-DK"},
      {"de", "de-DE"}, {"el", "el-GR"}, {"en", "en-US"}, {"es", "es-ES"}, {"et", "et-EE"}, {"fa", "fa-IR"},
      {"fi", "fi-FI"}, {"fil", "fil-PH"}, {"fr", "fr-FR"}, {"he", "he-IL"}, {"hi", "hi-IN"}, {"hr", "hr-HR"},
      {"hu", "hu-HU"}, {"id", "id-ID"}, {"it", "it-IT"}, {"ja", "ja-JP"}, {"ko", "ko-KR"}, {"lt", "lt-LT"},
      {"lv", "lv-LV"}, {"mk", "mk-MK"}, {"ms", "ms-MY"}, {"nb", "nb-NO"}, {"nl", "nl-NL"}, {"pl", "pl-PL"},
      {"pt", "pt-BR"}, {"ro", "ro-RO"}, {"ru", "ru-RU"}, {"sk", "sk-SK"}, {"sl", "sl-SI"}, {"sr", "sr-RS"},
      {"sv", "sv-SE"}, {"sw", "sw-KE"}, {"ta", "ta-IN"}, {"th", "th-TH"}, {"tl", "tl-PH"}, {"tr", "tr-TR"},
      {"uk", "uk-UA"}, {"ur", "ur-PK"}, {"vi", "vi-VN"}, {"zh", "zh-CN"},
  };
  // The lookup is exact and case-sensitive, so "JA" misses the table and comes back as "JA". Both
  // "fil" and "tl" map to Philippine locales.
  return table.value(languageCode, languageCode);
}

}  // namespace parlwise
