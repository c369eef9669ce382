#pragma once
// The fixed vocabulary through which the pipeline addresses the talker: preset speakers,
// codec languages and the control ids of the codec vocabulary.
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace parlwise::qwen3_tts_tokens {

enum class Voice { serena, vivian, sohee, onoAnna, ryan, aiden, eric, dylan, uncleFu };
QString rawValue(Voice voice);
std::optional<Voice> voiceFromRawValue(const QString& raw);  // exact, case-sensitive
int32_t speakerID(Voice voice);
const std::vector<Voice>& allVoices();

enum class Language {
  japanese, english, chinese, korean, german, french, italian, portuguese, russian, spanish,
  beijingDialect, sichuanDialect
};
QString name(Language language);
int32_t languageID(Language language);
const std::vector<Language>& allLanguages();
// By prefix of the lower-cased code; anything unrecognised is Japanese.
Language languageForCode(const QString& code);

inline constexpr int32_t codecPadID = 2148;
inline constexpr int32_t codecBOSID = 2149;
inline constexpr int32_t codecEOSID = 2150;
inline constexpr int32_t codecThinkID = 2154;
inline constexpr int32_t codecThinkBOSID = 2156;
inline constexpr int32_t codecThinkEOSID = 2157;

// Text-vocabulary ids of the speech-text markers.
inline constexpr int32_t ttsBOSTextID = 151672;
inline constexpr int32_t ttsEOSTextID = 151673;
inline constexpr int32_t ttsPadTextID = 151671;

}  // namespace parlwise::qwen3_tts_tokens
