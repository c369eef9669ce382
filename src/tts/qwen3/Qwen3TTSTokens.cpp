/*
 * Maps the voice and language enums to the strings and token ids the talker's prompt uses. Two
 * constant tables are indexed directly by enum value. They are also scanned to turn names and
 * language codes back into enums.
 */
#include "tts/qwen3/Qwen3TTSTokens.h"

#include <array>

namespace parlwise::qwen3_tts_tokens {

namespace {

struct VoiceRow {
  Voice voice;
  const char* raw;
  int32_t speakerID;
};
constexpr std::array<VoiceRow, 9> kVoices{{{Voice::serena, "serena", 3066},
                                           {Voice::vivian, "vivian", 3065},
                                           {Voice::sohee, "sohee", 2864},
                                           {Voice::onoAnna, "ono_anna", 2873},
                                           {Voice::ryan, "ryan", 3061},
                                           {Voice::aiden, "aiden", 2861},
                                           {Voice::eric, "eric", 2875},
                                           {Voice::dylan, "dylan", 2878},
                                           {Voice::uncleFu, "uncle_fu", 3010}}};

struct LanguageRow {
  Language language;
  const char* name;
  int32_t id;
  const char* prefix;  // null: no code selects it
};
constexpr std::array<LanguageRow, 12> kLanguages{{{Language::japanese, "japanese", 2058, "ja"},
                                                  {Language::english, "english", 2050, "en"},
                                                  {Language::chinese, "chinese", 2055, "zh"},
                                                  {Language::korean, "korean", 2064, "ko"},
                                                  {Language::german, "german", 2053, "de"},
                                                  {Language::french, "french", 2061, "fr"},
                                                  {Language::italian, "italian", 2070, "it"},
                                                  {Language::portuguese, "portuguese", 2071, "pt"},
                                                  {Language::russian, "russian", 2069, "ru"},
                                                  {Language::spanish, "spanish", 2054, "es"},
                                                  {Language::beijingDialect, "beijing_dialect", 2074, nullptr},
                                                  {Language::sichuanDialect, "sichuan_dialect", 2062, nullptr}}};

// Indexing by the enum's numeric value means each table's order has to follow its enum's
// declaration order.
const VoiceRow& row(Voice v) { return kVoices[size_t(v)]; }
const LanguageRow& row(Language l) { return kLanguages[size_t(l)]; }

}  // namespace

QString rawValue(Voice voice) { return row(voice).raw; }
int32_t speakerID(Voice voice) { return row(voice).speakerID; }

std::optional<Voice> voiceFromRawValue(const QString& raw) {
  // The match is exact and case-sensitive: "ryan" matches, but "Ryan" gives nullopt.
  for (const VoiceRow& r : kVoices)
    if (raw == QLatin1String(r.raw)) return r.voice;
  return std::nullopt;
}

const std::vector<Voice>& allVoices() {
  // Built once in table order. The initialisation of a function-local static is thread-safe.
  static const std::vector<Voice> all = [] {
    std::vector<Voice> v;
    for (const VoiceRow& r : kVoices) v.push_back(r.voice);
    return v;
  }();
  return all;
}

QString name(Language language) { return row(language).name; }
int32_t languageID(Language language) { return row(language).id; }

const std::vector<Language>& allLanguages() {
  static const std::vector<Language> all = [] {
    std::vector<Language> v;
    for (const LanguageRow& r : kLanguages) v.push_back(r.language);
    return v;
  }();
  return all;
}

// The code is lowercased, and the first row whose prefix starts it wins. "en-US" gives english and
// "zh-Hans" gives chinese. Empty or unmatched codes, such as "nl", fall back to japanese. Rows
// with a null prefix are skipped, so the two dialects are reachable only through the enum.
Language languageForCode(const QString& code) {
  const QString lower = code.toLower();
  for (const LanguageRow& r : kLanguages)
    if (r.prefix && lower.startsWith(QLatin1String(r.prefix))) return r.language;
  return Language::japanese;
}

}  // namespace parlwise::qwen3_tts_tokens
