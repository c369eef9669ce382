#include "tts/GeminiTTSEngine.h"

#include "readaloud/records/TTSWav.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>
#include <cmath>
#include <memory>

#include "foundation/KeychainService.h"
#include "foundation/Log.h"
#include "foundation/UserDefaultsStore.h"

PARLWISE_DEFINE_LOG(lcGeminiTTS, "TTS/Gemini")

namespace parlwise {
namespace {

constexpr int kRequestTimeoutMs = 300'000;
constexpr int kDefaultSampleRate = 24000;

QString resolve(const std::optional<QString>& first, const QString& defaultsKey, const char* fallback) {
  if (first) return *first;
  if (auto stored = UserDefaultsStore::shared().stringForKey(defaultsKey)) return *stored;
  return QString::fromLatin1(fallback);
}

QJsonObject objectAt(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isObject() ? v.toObject() : QJsonObject();
}

}  // namespace

GeminiTTSEngine::GeminiTTSEngine(std::optional<QString> modelOverride, std::optional<QString> voiceOverride)
    : modelOverride_(std::move(modelOverride)), voiceOverride_(std::move(voiceOverride)) {}

QString GeminiTTSEngine::baseURL() {
  const QString configured = qEnvironmentVariable("PARLWISE_GEMINI_ENDPOINT");
  return configured.isEmpty() ? QStringLiteral("https://generativelanguage.googleapis.com") : configured;
}

QString GeminiTTSEngine::composePrompt(const QString& text, const std::optional<QString>& extraInstruction) {
  const QString instruction = extraInstruction ? extraInstruction->trimmed() : QString();
  if (instruction.isEmpty()) return text;
  return QStringLiteral(
             "Generate text-to-speech audio from the transcript below.\nFollow the director's notes for delivery, but "
             "do not speak the notes themselves.\n\n### DIRECTOR'S NOTES\n") +
         instruction + QStringLiteral("\n\n### TRANSCRIPT\n") + text;
}

GeminiAudioPart GeminiTTSEngine::extractAudioPart(const QJsonObject& response) {
  const QJsonValue candidates = response.value(QLatin1String("candidates"));
  if (!candidates.isArray() || candidates.toArray().isEmpty() || !candidates.toArray().first().isObject())
    throw TTSError::invalidResponse(QStringLiteral("No candidates"));
  const QJsonObject first = candidates.toArray().first().toObject();
  std::optional<QString> finishReason;
  if (first.value(QLatin1String("finishReason")).isString())
    finishReason = first.value(QLatin1String("finishReason")).toString();
  const QJsonValue content = first.value(QLatin1String("content"));
  const QJsonValue parts = content.toObject().value(QLatin1String("parts"));
  if (!content.isObject() || !parts.isArray()) throw TTSError::invalidResponse(QStringLiteral("No content/parts"));
  for (const QJsonValue& part : parts.toArray()) {
    QJsonObject inline_ = objectAt(part.toObject(), "inlineData");
    if (inline_.isEmpty()) inline_ = objectAt(part.toObject(), "inline_data");
    if (inline_.isEmpty()) continue;
    QJsonValue mime = inline_.value(QLatin1String("mimeType"));
    if (!mime.isString()) mime = inline_.value(QLatin1String("mime_type"));
    const QJsonValue data = inline_.value(QLatin1String("data"));
    if (!mime.isString() || !data.isString()) continue;
    const auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) continue;
    return {*decoded, mime.toString(), finishReason};
  }
  if (finishReason)
    throw TTSError::invalidResponse(QStringLiteral("No audio part (finishReason=") + *finishReason + QLatin1Char(')'));
  throw TTSError::invalidResponse(QStringLiteral("No inlineData audio part"));
}

std::optional<int> GeminiTTSEngine::sampleRate(const QString& mimeType) {
  for (const QString& raw : mimeType.toLower().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    QString piece = raw;
    while (!piece.isEmpty() && (piece.front() == u' ' || piece.front() == u'\t')) piece.remove(0, 1);
    while (!piece.isEmpty() && (piece.back() == u' ' || piece.back() == u'\t')) piece.chop(1);
    if (!piece.startsWith(QLatin1String("rate="))) continue;
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString value = piece.mid(5);
    if (!integer.match(value).hasMatch()) return std::nullopt;
    bool ok = false;
    const int rate = value.toInt(&ok);
    return ok ? std::optional(rate) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<long long> GeminiTTSEngine::retryAfterSeconds(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("[Pp]lease retry in (\\d+(?:\\.\\d+)?)s"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const double seconds = std::ceil(match.captured(1).toDouble());
  if (!std::isfinite(seconds) || seconds > 9.2e18) return std::nullopt;
  return static_cast<long long>(seconds);
}

QCoro::Task<TTSResult> GeminiTTSEngine::synthesize(TTSRequest request) const {
  const std::optional<QString> key = KeychainService::shared().read(QLatin1String(kAPIKeyAccount));
  if (!key || key->isEmpty()) throw TTSError::missingAPIKey();
  const QString model = resolve(modelOverride_, QStringLiteral("geminiTTSModel"), kDefaultModel);
  const QString voice = resolve(request.voice ? request.voice : voiceOverride_, QStringLiteral("geminiTTSVoice"),
                                kDefaultVoice);
  const QJsonObject body{
      {QStringLiteral("contents"),
       QJsonArray{QJsonObject{{QStringLiteral("parts"),
                               QJsonArray{QJsonObject{
                                   {QStringLiteral("text"), composePrompt(request.text, request.extraInstruction)}}}}}}},
      {QStringLiteral("generationConfig"),
       QJsonObject{{QStringLiteral("responseModalities"), QJsonArray{QStringLiteral("AUDIO")}},
                   {QStringLiteral("speechConfig"),
                    QJsonObject{{QStringLiteral("voiceConfig"),
                                 QJsonObject{{QStringLiteral("prebuiltVoiceConfig"),
                                              QJsonObject{{QStringLiteral("voiceName"), voice}}}}}}}}}};
  QUrl url(baseURL() + QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent"));
  if (!url.isValid()) throw TTSError::invalidResponse(QStringLiteral("Failed to build URL"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("key"), QString::fromLatin1(QUrl::toPercentEncoding(*key)));
  url.setQuery(query);
  QNetworkRequest http(url);
  http.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  http.setTransferTimeout(kRequestTimeoutMs);
  qCInfo(lcGeminiTTS, "[TTS/Gemini] POST model=%s voice=%s chars=%ld", qUtf8Printable(model), qUtf8Printable(voice),
         long(request.text.size()));

  auto network = std::make_unique<QNetworkAccessManager>();
  std::unique_ptr<QNetworkReply> reply(network->post(http, QJsonDocument(body).toJson(QJsonDocument::Compact)));
  auto finished = qCoro(reply.get()).waitForFinished();
  co_await std::move(finished);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray payload = reply->readAll();
  if (status == 0) throw TTSError::networkError(reply->errorString());
  if (status < 200 || status > 299) {
    const QString bodyText = payload.isValidUtf8() ? QString::fromUtf8(payload) : QStringLiteral("<binary>");
    qCCritical(lcGeminiTTS, "[TTS/Gemini] HTTP %ld: %s", long(status), qUtf8Printable(bodyText));
    if (status == 429) throw TTSError::rateLimited(retryAfterSeconds(bodyText), model);
    throw TTSError::invalidResponse(QStringLiteral("HTTP %1: %2").arg(status).arg(bodyText.left(500)));
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
  if (parseError.error != QJsonParseError::NoError) throw TTSError::invalidResponse(parseError.errorString());
  if (!document.isObject()) throw TTSError::invalidResponse(QStringLiteral("Non-JSON response"));
  const GeminiAudioPart part = extractAudioPart(document.object());
  TTSResult result;
  result.sampleRate = sampleRate(part.mimeType).value_or(kDefaultSampleRate);
  result.samples = floatSamplesFromPCM16(part.pcm);
  result.wavURL = makeTTSOutputURL(QStringLiteral("gemini"));
  QSaveFile file(result.wavURL);
  if (!file.open(QIODevice::WriteOnly) || file.write(makeWAVData(part.pcm, result.sampleRate, 1)) < 0 || !file.commit())
    throw TTSError::fileIO(file.errorString());
  co_return result;
}

}  // namespace parlwise
