/*
 * Builds a ReadAloudSettings value from the user defaults store each time it is called, with a
 * fixed default for every key. All string settings go through one helper, so the voice, the two
 * model names and the voice gender follow the same rule for a missing or wrongly typed value.
 */
#include "readaloud/service/ReadAloudSettings.h"

#include "foundation/UserDefaultsStore.h"

namespace parlwise {

namespace {
QString stringSetting(const UserDefaultsStore& defaults, const char* key, const char* fallback) {
  // Only a stored string counts; a number or Boolean under the key gives the default.
  const std::optional<QVariant> value = defaults.object(QString::fromLatin1(key));
  if (value && value->typeId() == QMetaType::QString) return value->toString();
  return QString::fromUtf8(fallback);
}
}  // namespace

// The service uses this voice for requests that name none, and for the voice field of its
// analytics.
QString ReadAloudSettings::configuredVoice(const UserDefaultsStore& defaults) {
  return stringSetting(defaults, "geminiTTSVoice", "Kore");
}

// Values are read fresh on each call, so two reads made at different moments during one run can
// disagree if the user changes a setting in between.
ReadAloudSettings ReadAloudSettings::read(const UserDefaultsStore& defaults) {
  ReadAloudSettings s;
  s.highQualityMode = defaults.boolForKey(QStringLiteral("ttsTabHighQualityMode"), false);
  s.useLiveAPI = defaults.boolForKey(QStringLiteral("ttsTabUseLiveAPI"), false);
  s.batchModel = stringSetting(defaults, "ttsTabGeminiModel", "gemini-2.5-flash-preview-tts");
  s.liveModel = stringSetting(defaults, "geminiLiveTTSModel", "gemini-3.1-flash-live-preview");
  s.voice = configuredVoice(defaults);
  s.voiceGender = stringSetting(defaults, "ttsTabSelectedVoiceGender", "female");
  return s;
}

}  // namespace parlwise
