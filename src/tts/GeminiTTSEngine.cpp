/*
 * Implements the one-shot REST synthesis and the single request that the chunked run reuses. post
 * builds the generateContent URL and JSON body and sends it on the shared network access object. A
 * 300-second clock timer or a cancellation can abort the reply, and post maps the HTTP status and
 * body to an Answer or a TTSError. synthesize resolves the key, model and voice, awaits post,
 * converts the PCM to float samples, writes one WAV file and fills the metrics from the Answer's
 * timestamps. synthesizeChunk awaits the same post without logging and returns only the PCM, rate
 * and MIME type. The static helpers compose the prompt, pick the audio part out of the response,
 * and parse the sample rate and the retry delay.
 */
#include "tts/GeminiTTSEngine.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <chrono>
#include <cmath>
#include <memory>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "tts/records/TTSWav.h"

PARLWISE_DEFINE_LOG(lcGeminiTTS, "TTS/Gemini")

namespace parlwise {
namespace {

// Upper limit for one whole exchange, counted on the injected clock rather than by the network
// stack; when it fires, the reply is aborted and the error says the request timed out.
constexpr auto kRequestTimeout = std::chrono::seconds(300);

// Body shape: one content holding one text part with the prompt, audio as the only response
// modality, and the voice given as a prebuilt voice name; Compact leaves out all whitespace.
QByteArray requestBody(const QString& prompt, const QString& voice) {
  const QJsonObject voiceConfig{
      {QStringLiteral("prebuiltVoiceConfig"), QJsonObject{{QStringLiteral("voiceName"), voice}}}};
  const QJsonObject body{
      {QStringLiteral("contents"),
       QJsonArray{QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), prompt}}}}}}},
      {QStringLiteral("generationConfig"),
       QJsonObject{{QStringLiteral("responseModalities"), QJsonArray{QStringLiteral("AUDIO")}},
                   {QStringLiteral("speechConfig"), QJsonObject{{QStringLiteral("voiceConfig"), voiceConfig}}}}}};
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

}  // namespace

GeminiTTSEngine::GeminiTTSEngine(std::optional<QString> modelOverride, std::optional<QString> voiceOverride,
                                 Clock& clock, TTSEngineID engineID)
    : config_{engineID, std::move(modelOverride), std::move(voiceOverride), &clock} {}

// Text goes out unchanged when there is no instruction or only whitespace; otherwise a fixed
// preamble and a notes section holding the trimmed instruction come before a transcript section
// holding the text.
QString GeminiTTSEngine::composePrompt(const QString& text, const std::optional<QString>& extraInstruction) {
  const QString instruction = extraInstruction ? extraInstruction->trimmed() : QString();
  if (instruction.isEmpty()) return text;
  return QStringLiteral(
             "Generate text-to-speech audio from the transcript below.\nFollow the director's notes for delivery, but "
             "do not speak the notes themselves.\n\n### DIRECTOR'S NOTES\n") +
         instruction + QStringLiteral("\n\n### TRANSCRIPT\n") + text;
}

// Only the first candidate is examined. Its parts are scanned in order, and the first part that
// inlineAudioOf accepts and that carries a MIME type wins; audio without a MIME type is passed
// over. When no part qualifies, the error names the finish reason if the candidate gave one.
GeminiAudioPart GeminiTTSEngine::extractAudioPart(const QJsonObject& response) {
  const QJsonValue candidates = response.value(QLatin1String("candidates"));
  if (!candidates.isArray() || candidates.toArray().isEmpty() || !candidates.toArray().first().isObject())
    throw TTSError::invalidResponse(QStringLiteral("No candidates"));
  const QJsonObject first = candidates.toArray().first().toObject();
  std::optional<QString> finishReason;
  if (first.value(QLatin1String("finishReason")).isString())
    finishReason = first.value(QLatin1String("finishReason")).toString();
  const QJsonValue content = first.value(QLatin1String("content"));
  // When content is absent or not an object, toObject yields an empty object, so parts is
  // undefined and the check below rejects it.
  const QJsonValue parts = content.toObject().value(QLatin1String("parts"));
  if (!content.isObject() || !parts.isArray()) throw TTSError::invalidResponse(QStringLiteral("No content/parts"));
  for (const QJsonValue& part : parts.toArray()) {
    const std::optional<gemini::InlineAudio> audio = gemini::inlineAudioOf(part);
    if (audio && audio->mimeType) return {audio->pcm, *audio->mimeType, finishReason};
  }
  if (finishReason)
    throw TTSError::invalidResponse(QStringLiteral("No audio part (finishReason=") + *finishReason + QLatin1Char(')'));
  throw TTSError::invalidResponse(QStringLiteral("No inlineData audio part"));
}

// Parameters are split on ';' after lowercasing and stripped of spaces and tabs, so 'audio/L16;
// RATE=24000' yields 24000. Only the first rate= parameter counts: a malformed value there returns
// nullopt even when a later one would parse.
std::optional<int> GeminiTTSEngine::sampleRate(const QString& mimeType) {
  for (const QString& raw : mimeType.toLower().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    QString piece = raw;
    while (!piece.isEmpty() && (piece.front() == u' ' || piece.front() == u'\t')) piece.remove(0, 1);
    while (!piece.isEmpty() && (piece.back() == u' ' || piece.back() == u'\t')) piece.chop(1);
    if (!piece.startsWith(QLatin1String("rate="))) continue;
    // Only an optional sign followed by digits passes; toInt then rejects values outside int
    // range, so 'rate=99999999999' gives nullopt.
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString value = piece.mid(5);
    if (!integer.match(value).hasMatch()) return std::nullopt;
    bool ok = false;
    const int rate = value.toInt(&ok);
    return ok ? std::optional(rate) : std::nullopt;
  }
  return std::nullopt;
}

// Reads the delay suggested in an error text: 'Please retry in 12.3s' gives ceil(12.3) = 13. Only
// the first match counts.
std::optional<long long> GeminiTTSEngine::retryAfterSeconds(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("[Pp]lease retry in (\\d+(?:\\.\\d+)?)s"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const double seconds = std::ceil(match.captured(1).toDouble());
  // 9.2e18 stays below the long long maximum (about 9.22e18), so the cast cannot overflow; a digit
  // string too long for a double gives infinity, which isfinite rejects.
  if (!std::isfinite(seconds) || seconds > 9.2e18) return std::nullopt;
  return static_cast<long long>(seconds);
}

// The key is read before anything else, so a missing key throws before any request; in a streaming
// run this one context is shared by every chunk request.
GeminiTTSEngine::ChunkContext GeminiTTSEngine::resolveContext(const TTSRequest& request) const {
  QString key = gemini::requireAPIKey();
  return {request.extraInstruction, std::move(key),
          gemini::resolveSetting(config_.modelOverride, QStringLiteral("geminiTTSModel"), kDefaultModel),
          gemini::resolveVoice(request, config_.voiceOverride)};
}

QCoro::Task<GeminiTTSEngine::Answer> GeminiTTSEngine::post(QString model, QString voice, QString prompt, QString key,
                                                           int characters, bool logged, Clock& clock,
                                                           CancellationToken cancel) {
  // The model name is one path segment: characters that would start a new segment or the
  // query are encoded; ordinary names are unchanged.
  const QUrl url(gemini::serviceBaseURL() + QStringLiteral("/v1beta/models/") +
                 QString::fromLatin1(QUrl::toPercentEncoding(model)) + QStringLiteral(":generateContent"));
  // A malformed service base URL can still produce a QUrl without a scheme or host, so both are
  // checked as well as validity.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
    throw TTSError::invalidResponse(QStringLiteral("Failed to build URL"));
  QNetworkRequest http(url);
  http.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  gemini::attachAPIKey(http, key);
  // The key header must not follow a redirect to another host.
  http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  // Plain HTTP/1.1 connections side by side: while the first connection still negotiates
  // whether HTTP/2 is spoken, chunk requests posted meanwhile can queue behind it.
  http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (logged)
    qCInfo(lcGeminiTTS, "[TTS/Gemini] POST model=%s voice=%s chars=%ld", qUtf8Printable(model), qUtf8Printable(voice),
           long(characters));

  // The Answer is filled in stages: networkStart before the post, arrival once the reply has
  // finished, parseEnd after the audio part has been extracted.
  Answer answer;
  answer.networkStart = clock.now();
  // The reply is owned here, so it is deleted however the coroutine ends. The QPointer lets the
  // timer and cancel callbacks, which can outlive the reply, check that it still exists before
  // aborting it.
  std::unique_ptr<QNetworkReply> reply(gemini::sharedNetworkAccess().post(http, requestBody(prompt, voice)));
  const QPointer<QNetworkReply> guard(reply.get());
  // Shared with the timer callback, so the error path can tell a timeout abort from a cancellation
  // or a real network error; all three end in an aborted reply.
  auto timedOut = std::make_shared<bool>(false);
  TimerHandle timeout = clock.schedule(kRequestTimeout, [guard, timedOut] {
    *timedOut = true;
    if (guard) guard->abort();
  });
  // Aborted from the event loop, so the caller of cancel() never runs the rest of this call.
  cancel.onCancel([guard] {
    if (QNetworkReply* r = guard.data())
      QMetaObject::invokeMethod(r, [guard] { if (guard) guard->abort(); }, Qt::QueuedConnection);
  });
  auto finished = qCoro(reply.get()).waitForFinished();
  co_await std::move(finished);
  // Stopped once the reply is done, so the timer cannot fire after the exchange is over.
  timeout.cancel();
  answer.arrival = clock.now();

  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No HTTP status means no HTTP answer arrived: either the reply finished without error yet not
  // over HTTP, or the connection failed, timed out or was aborted by cancellation. These surface
  // as network errors with the key removed from the text.
  if (!statusAttribute.isValid()) {
    if (reply->error() == QNetworkReply::NoError) throw TTSError::invalidResponse(QStringLiteral("Non-HTTP response"));
    const QString cause = *timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
    throw TTSError::networkError(gemini::withoutKey(cause, key));
  }
  answer.status = statusAttribute.toInt();
  const QByteArray payload = reply->readAll();
  answer.responseBytes = payload.size();
  // Any status outside 200–299 fails. The body appears only when it is valid UTF-8, and with the
  // key removed; 429 becomes rateLimited with any retry delay read from the body, and other
  // statuses carry at most 500 characters of it.
  if (answer.status < 200 || answer.status > 299) {
    const QString bodyText =
        gemini::withoutKey(payload.isValidUtf8() ? QString::fromUtf8(payload) : QStringLiteral("<binary>"), key);
    if (logged)
      qCCritical(lcGeminiTTS, "[TTS/Gemini] HTTP %ld: %s", long(answer.status), qUtf8Printable(bodyText));
    if (answer.status == 429) throw TTSError::rateLimited(retryAfterSeconds(bodyText), model);
    throw TTSError::invalidResponse(QStringLiteral("HTTP %1: %2").arg(answer.status).arg(bodyText.left(500)));
  }
  // Invalid JSON fails with the parser's message; valid JSON that is an array or a scalar fails as
  // a non-object response.
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
  if (parseError.error != QJsonParseError::NoError) throw TTSError::invalidResponse(parseError.errorString());
  if (!document.isObject()) throw TTSError::invalidResponse(QStringLiteral("Non-JSON response"));
  answer.part = extractAudioPart(document.object());
  answer.parseEnd = clock.now();
  co_return answer;
}

QCoro::Task<TTSResult> GeminiTTSEngine::synthesize(TTSRequest request, CancellationToken cancel) const {
  // Everything the call needs is copied before the first suspension: the engine may go first.
  const ChunkContext context = resolveContext(request);
  const TTSEngineID id = config_.engineID;
  Clock& clock = *config_.clock;
  const Clock::TimePoint start = clock.now();
  // The one-shot request is logged, and its character count comes from the raw text, not from the
  // composed prompt.
  auto posting = post(context.model, context.voice, composePrompt(request.text, request.extraInstruction),
                      context.apiKey, int(characterCount(request.text)), true, clock, cancel);
  const Answer answer = co_await std::move(posting);

  TTSResult result;
  // The rate is taken from the audio part's MIME type; the samples and the WAV file are built from
  // the same PCM bytes.
  result.sampleRate = gemini::checkedSampleRate(answer.part.mimeType);
  result.samples = floatSamplesFromPCM16(answer.part.pcm);
  result.wavURL = makeTTSOutputURL(QStringLiteral("gemini"));
  const long long written = gemini::writeWAVFile(result.wavURL, answer.part.pcm, result.sampleRate);
  const Clock::TimePoint end = clock.now();

  // A single request has no separate inference phase to measure, so network and inference both
  // span sending to arrival; post-processing spans parseEnd to the written file.
  const double network = gemini::seconds(answer.networkStart, answer.arrival);
  TTSMetrics m = gemini::makeMetrics(id,
                                     QStringLiteral("model=") + context.model + QStringLiteral(", voice=") +
                                         context.voice + QStringLiteral(", mime=") + answer.part.mimeType,
                                     request, result.sampleRate, qsizetype(result.samples.size()), network);
  m.networkSeconds = network;
  m.inferenceSeconds = network;
  m.postProcessingSeconds = gemini::seconds(answer.parseEnd, end);
  m.totalSeconds = gemini::seconds(start, end);
  m.outputByteCount = written;
  // The finish reason is reported as 'nil' when the response gave none.
  m.notes = {{QStringLiteral("http.statusCode"), QString::number(answer.status)},
             {QStringLiteral("finishReason"), answer.part.finishReason.value_or(QStringLiteral("nil"))},
             {QStringLiteral("mimeType"), answer.part.mimeType},
             {QStringLiteral("responseBytes"), QString::number(answer.responseBytes)}};
  result.metrics = std::move(m);
  qCInfo(lcGeminiTTS, "[TTS/Gemini] %s", qUtf8Printable(result.metrics.oneLineSummary()));
  co_return result;
}

QCoro::Task<GeminiTTSEngine::ChunkAudio> GeminiTTSEngine::synthesizeChunk(QString text, ChunkContext context,
                                                                          Clock& clock, CancellationToken cancel) {
  // Chunk requests pass logged = false, so neither the POST nor an HTTP error is logged per chunk;
  // the errors still reach the caller.
  auto posting = post(context.model, context.voice, composePrompt(text, context.extraInstruction), context.apiKey,
                      int(characterCount(text)), false, clock, cancel);
  const Answer answer = co_await std::move(posting);
  // The Answer's timing fields are dropped here; the streaming run takes its own times.
  co_return ChunkAudio{answer.part.pcm, gemini::checkedSampleRate(answer.part.mimeType), answer.part.mimeType};
}

}  // namespace parlwise
