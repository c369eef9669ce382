/*
 * Shared helpers for the cloud speech engines: reading the key from the keychain, resolving
 * settings from overrides and stored defaults, and choosing the service address. They also redact
 * the key from text, decode inline Base64 audio from an answer part, check its sample rate and
 * write the result as a WAV file. The only state is the lazily created network manager, parented
 * to the application object.
 */
#include "tts/GeminiCloudAccess.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSaveFile>
#include <QUrl>

#include "foundation/KeychainService.h"
#include "foundation/UserDefaultsStore.h"
#include "tts/records/TTSRecords.h"
#include "tts/records/TTSWav.h"
#include "tts/GeminiTTSEngine.h"

namespace parlwise::gemini {
namespace {

// Telephone quality up to studio rates; anything outside is a broken answer, not audio.
constexpr int kLowestSampleRate = 8000;
constexpr int kHighestSampleRate = 192000;
// Keys shorter than this after trimming are not redacted.
constexpr qsizetype kShortestSecret = 8;

}  // namespace

QString requireAPIKey() {
  const std::optional<QString> key = KeychainService::shared().read(QLatin1String(kAPIKeyAccount));
  // An empty stored key counts as missing, just like an absent one.
  if (!key || key->isEmpty()) throw TTSError::missingAPIKey();
  return *key;
}

QString resolveSetting(const std::optional<QString>& first, const QString& defaultsKey, const char* fallback) {
  // A given value wins even when it is empty; only an absent one falls through to the stored
  // setting.
  if (first) return *first;
  if (auto stored = UserDefaultsStore::shared().stringForKey(defaultsKey)) return *stored;
  return QString::fromLatin1(fallback);
}

QString resolveVoice(const TTSRequest& request, const std::optional<QString>& voiceOverride) {
  // The request's voice comes first; the engine override is used only when the request names none.
  return resolveSetting(request.voice ? request.voice : voiceOverride, QStringLiteral("geminiTTSVoice"), kDefaultVoice);
}

QString serviceBaseURL() {
  const QString configured = qEnvironmentVariable("PARLWISE_GEMINI_ENDPOINT");
  // An empty variable counts as unset.
  return configured.isEmpty() ? QStringLiteral("https://generativelanguage.googleapis.com") : configured;
}

void attachAPIKey(QNetworkRequest& request, const QString& key) {
  request.setRawHeader(QByteArrayLiteral("x-goog-api-key"), key.toUtf8());
}

QString withoutKey(const QString& text, const QString& key) {
  if (key.trimmed().size() < kShortestSecret) return text;
  static const QString redacted = QStringLiteral("<redacted>");
  QString out = text;
  out.replace(key, redacted);
  const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(key));
  // For example, a key containing "/" is also replaced in its "%2F" form. When percent-encoding
  // leaves the key unchanged, the second pass is skipped.
  if (encoded != key) out.replace(encoded, redacted);
  return out;
}

std::optional<InlineAudio> inlineAudioOf(const QJsonValue& part) {
  const QJsonObject partObject = part.toObject();
  QJsonValue inlineValue = partObject.value(QLatin1String("inlineData"));
  // Both camelCase and snake_case field names are accepted, here and for the MIME type.
  if (!inlineValue.isObject()) inlineValue = partObject.value(QLatin1String("inline_data"));
  if (!inlineValue.isObject()) return std::nullopt;
  const QJsonObject inlineData = inlineValue.toObject();
  const QJsonValue data = inlineData.value(QLatin1String("data"));
  // A length that is not a multiple of 4 is rejected before decoding, which is what makes padding
  // mandatory.
  if (!data.isString() || data.toString().size() % 4 != 0) return std::nullopt;
  const auto decoded =
      QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // The strict decode mode fails on any character outside the Base64 alphabet instead of skipping
  // it.
  if (!decoded) return std::nullopt;
  InlineAudio audio{*decoded, std::nullopt};
  QJsonValue mime = inlineData.value(QLatin1String("mimeType"));
  if (!mime.isString()) mime = inlineData.value(QLatin1String("mime_type"));
  if (mime.isString()) audio.mimeType = mime.toString();
  return audio;
}

int checkedSampleRate(const QString& mimeType) {
  // A MIME type announcing no rate falls back to 24000 Hz. A rate of 4000 or 384000 is rejected.
  const int rate = GeminiTTSEngine::sampleRate(mimeType).value_or(kDefaultSampleRate);
  if (rate < kLowestSampleRate || rate > kHighestSampleRate)
    throw TTSError::invalidResponse(QStringLiteral("unsupported sample rate %1 Hz").arg(rate));
  return rate;
}

void failMixedSampleRates(int first, int later) {
  throw TTSError::invalidResponse(
      QStringLiteral("sample rate changed from %1 Hz to %2 Hz within one synthesis").arg(first).arg(later));
}

QNetworkAccessManager& sharedNetworkAccess() {
  // QPointer becomes null if the application deletes the manager, so the next call makes a fresh
  // one instead of returning a dangling reference.
  static QPointer<QNetworkAccessManager> shared;
  if (!shared) shared = new QNetworkAccessManager(QCoreApplication::instance());
  return *shared;
}

long long writeWAVFile(const QString& path, const QByteArray& pcm16, int sampleRate) {
  const QByteArray wav = makeWAVData(pcm16, sampleRate, 1);
  QSaveFile file(path);
  // QSaveFile replaces the target only on commit. A short write or a failed commit throws with the
  // file's error text.
  if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size() || !file.commit())
    throw TTSError::fileIO(file.errorString());
  return wav.size();
}

TTSMetrics makeMetrics(TTSEngineID id, const QString& modelDescriptor, const TTSRequest& request, int sampleRate,
                       long long sampleCount, double synthesisSeconds) {
  TTSMetrics m = TTSMetrics::make(id, modelDescriptor, request, sampleRate, sampleCount, synthesisSeconds);
  // The cloning fields are overwritten whatever TTSMetrics::make put in them.
  m.voiceCloningMode = false;
  m.referenceAudioSeconds.reset();
  return m;
}

}  // namespace parlwise::gemini
