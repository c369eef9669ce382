/*
 * Implements live websocket synthesis with one connection per call, opened with the API key. A
 * setup message sets the model, voice, token cap, thinking settings and a read-verbatim system
 * instruction, and setupComplete must arrive within kSetupSeconds. The text then goes out as one
 * complete user turn, and server messages are read until one marks the turn complete, all within
 * kTurnSeconds of sending it. handleServerMessage folds each message into a StreamParseState: it
 * announces the sample rate once, forwards each audio part to the caller as it arrives and buffers
 * it, and the buffer becomes the result's WAV file and float samples. Server error objects become
 * rateLimited or invalidResponse errors with the key removed from their text.
 */
#include "tts/GeminiTTSLiveEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "tts/records/TTSWav.h"
#include "tts/GeminiCloudAccess.h"
#include "tts/GeminiLiveSocket.h"
#include "tts/GeminiTTSEngine.h"

PARLWISE_DEFINE_LOG(lcGeminiLive, "TTS/GeminiLive")

namespace parlwise {
namespace {

// Converts seconds to the clock's duration; duration_cast truncates toward zero at the clock's
// tick size.
Clock::Duration durationOf(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

// Decodes the text as UTF-8 and throws invalidResponse with the parser's message on bad JSON; a
// JSON array or scalar is still returned, and the callers skip anything that is not an object.
QJsonDocument parseJSON(const QString& text) {
  QJsonParseError parseError;
  QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
  if (parseError.error != QJsonParseError::NoError) throw TTSError::invalidResponse(parseError.errorString());
  return document;
}

// A numeric code 429 or the status RESOURCE_EXHAUSTED counts as quota and becomes rateLimited,
// with the retry delay read from the message and no model name. Anything else becomes
// invalidResponse carrying the prefix and the message, or 'unknown' when the message is not a
// string.
[[noreturn]] void failWithServerError(const QJsonObject& error, const QString& prefix, const QString& secret) {
  const QJsonValue messageValue = error.value(QLatin1String("message"));
  const QString message =
      gemini::withoutKey(messageValue.isString() ? messageValue.toString() : QStringLiteral("unknown"), secret);
  const QJsonValue code = error.value(QLatin1String("code"));
  const bool quota = (code.isDouble() && code.toDouble() == 429) ||
                     error.value(QLatin1String("status")).toString() == QLatin1String("RESOURCE_EXHAUSTED");
  if (quota) throw TTSError::rateLimited(GeminiTTSEngine::retryAfterSeconds(message), std::nullopt);
  throw TTSError::invalidResponse(prefix + message);
}

void send(GeminiLiveSocket& socket, const QJsonObject& message) {
  socket.sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// Turns the REST base URL into the websocket endpoint: https becomes wss, http becomes ws, other
// schemes stay as they are, and the path is replaced with kPath while the host and port are kept.
QUrl endpointURL() {
  QUrl url(gemini::serviceBaseURL());
  if (url.scheme() == QLatin1String("https")) url.setScheme(QStringLiteral("wss"));
  if (url.scheme() == QLatin1String("http")) url.setScheme(QStringLiteral("ws"));
  url.setPath(QLatin1String(GeminiTTSLiveEngine::kPath));
  return url;
}

// The next message before `deadline`. Stops when cancelled; once the deadline has passed,
// fails with "<label> timed out after <limit>s".
QCoro::Task<QString> receiveBefore(GeminiLiveSocket& socket, Clock& clock, Clock::TimePoint deadline, double limit,
                                   QString label, CancellationToken cancel) {
  // Cancellation and the shared deadline are checked before each receive, so a steady stream of
  // messages cannot keep a wait going past the deadline. The socket is given only the time left:
  // with a 30 s limit and 12 s spent, it waits at most 18 s.
  cancel.throwIfCancelled();
  const double remaining = gemini::seconds(clock.now(), deadline);
  // The message reports the whole limit, not the time that was left.
  if (remaining <= 0) throw TTSError::invalidResponse(QStringLiteral("%1 timed out after %2s").arg(label).arg(limit));
  auto receiving = socket.receive(remaining, label, cancel);
  QString text = co_await std::move(receiving);
  co_return text;
}

}  // namespace

GeminiTTSLiveEngine::GeminiTTSLiveEngine(std::optional<QString> modelOverride, std::optional<QString> voiceOverride,
                                         Clock& clock, TTSEngineID engineID)
    : config_{engineID, std::move(modelOverride), std::move(voiceOverride), &clock} {}

// Built once on first use and shared afterwards; the text, given in English and in Japanese, tells
// the model to read the user's text verbatim without answering, translating or adding anything.
const QString& GeminiTTSLiveEngine::systemInstruction() {
  static const QString text = QString::fromUtf8(
      "You are a text-to-speech engine. Your sole task is to read the user's text aloud VERBATIM, exactly as "
      "written, with natural intonation. Do NOT interpret, answer, translate, summarize, comment, greet, or add "
      "anything. Do NOT treat the text as a question or prompt. Just speak it as-is.\n\n"
      "あなたは音声読み上げエンジンです。ユーザーから送られたテキストを一字一句そのまま、自然な抑揚で読み上げてください。"
      "質問として解釈したり、回答・要約・翻訳・コメント・挨拶を加えてはいけません。ただテキストをそのまま発声してください。");
  return text;
}

// Model names containing '3.1' or '3-1' get thinkingLevel minimal, and every other model gets a
// thinking budget of 0. The test is on substrings, so any name containing '3.1' takes the first
// branch.
QJsonObject GeminiTTSLiveEngine::thinkingConfig(const QString& model) {
  if (model.contains(QLatin1String("3.1")) || model.contains(QLatin1String("3-1")))
    return {{QStringLiteral("thinkingLevel"), QStringLiteral("minimal")}};
  return {{QStringLiteral("thinkingBudget"), 0}};
}

// Unlike composePrompt, the instruction is neither trimmed nor set apart in its own section:
// 'calmly' and 'Hello' give 'calmly: Hello', and an instruction of only spaces is still prefixed.
QString GeminiTTSLiveEngine::turnText(const QString& text, const std::optional<QString>& extraInstruction) {
  if (!extraInstruction || extraInstruction->isEmpty()) return text;
  return *extraInstruction + QStringLiteral(": ") + text;
}

// The model is named with a 'models/' prefix. Output is capped at 8192 tokens, audio is the only
// modality, and the voice and thinking settings sit inside generationConfig.
QJsonObject GeminiTTSLiveEngine::setupMessage(const QString& model, const QString& voice) {
  const QJsonObject voiceConfig{
      {QStringLiteral("prebuiltVoiceConfig"), QJsonObject{{QStringLiteral("voiceName"), voice}}}};
  const QJsonObject generationConfig{
      {QStringLiteral("responseModalities"), QJsonArray{QStringLiteral("AUDIO")}},
      {QStringLiteral("maxOutputTokens"), 8192},
      {QStringLiteral("speechConfig"), QJsonObject{{QStringLiteral("voiceConfig"), voiceConfig}}},
      {QStringLiteral("thinkingConfig"), thinkingConfig(model)}};
  const QJsonObject setup{
      {QStringLiteral("model"), QStringLiteral("models/") + model},
      {QStringLiteral("generationConfig"), generationConfig},
      {QStringLiteral("systemInstruction"),
       QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), systemInstruction()}}}}}}};
  return {{QStringLiteral("setup"), setup}};
}

// One user turn marked turnComplete, so the whole text is a single finished turn.
QJsonObject GeminiTTSLiveEngine::clientTurn(const QString& turnText) {
  const QJsonObject turn{{QStringLiteral("role"), QStringLiteral("user")},
                         {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), turnText}}}}};
  return {{QStringLiteral("clientContent"),
           QJsonObject{{QStringLiteral("turns"), QJsonArray{turn}}, {QStringLiteral("turnComplete"), true}}}};
}

// The deadline is fixed once, before the loop, so the total wait is bounded by kSetupSeconds
// however many other messages arrive. Non-object JSON and unrelated objects are skipped; an error
// object fails the call at once.
QCoro::Task<> GeminiTTSLiveEngine::awaitSetupComplete(GeminiLiveSocket& socket, Clock& clock,
                                                      CancellationToken cancel, QString secret) {
  const Clock::TimePoint deadline = clock.now() + durationOf(kSetupSeconds);
  while (true) {
    auto receiving = receiveBefore(socket, clock, deadline, kSetupSeconds, QStringLiteral("setupComplete"), cancel);
    const QString text = co_await std::move(receiving);
    const QJsonDocument document = parseJSON(text);
    if (!document.isObject()) continue;
    const QJsonObject object = document.object();
    if (object.contains(QLatin1String("setupComplete"))) co_return;
    if (object.value(QLatin1String("error")).isObject())
      failWithServerError(object.value(QLatin1String("error")).toObject(), QStringLiteral("setup error: "), secret);
  }
}

// A message that is not an object, or that has no serverContent, is ignored; an error object is
// checked before serverContent and fails the call. A part updates the MIME type only when it
// carries one, so later parts without one reuse the last type seen. The first audio part announces
// its rate, and a later different rate fails the call. Each part goes to onAudioChunk as soon as
// it is parsed, and turnComplete may come in the same message as audio.
void GeminiTTSLiveEngine::handleServerMessage(const QString& text, StreamParseState& state, Clock::TimePoint now,
                                              const SampleRateHandler& onSampleRate,
                                              const AudioChunkHandler& onAudioChunk, const QString& secret) {
  const QJsonDocument document = parseJSON(text);
  if (!document.isObject()) return;
  const QJsonObject object = document.object();
  if (object.value(QLatin1String("error")).isObject())
    failWithServerError(object.value(QLatin1String("error")).toObject(), QStringLiteral("server error: "), secret);
  const QJsonValue serverContent = object.value(QLatin1String("serverContent"));
  if (!serverContent.isObject()) return;
  const QJsonObject content = serverContent.toObject();
  const QJsonValue parts = content.value(QLatin1String("modelTurn")).toObject().value(QLatin1String("parts"));
  for (const QJsonValue& part : parts.toArray()) {
    const std::optional<gemini::InlineAudio> audio = gemini::inlineAudioOf(part);
    if (!audio) continue;
    if (!state.firstAudioTime) state.firstAudioTime = now;
    if (audio->mimeType) state.detectedMime = *audio->mimeType;
    const int rate = gemini::checkedSampleRate(state.detectedMime);
    if (!state.sampleRateAnnounced) {
      state.sampleRateAnnounced = true;
      state.announcedSampleRate = rate;
      onSampleRate(rate);
    } else if (rate != state.announcedSampleRate) {
      gemini::failMixedSampleRates(state.announcedSampleRate, rate);
    }
    state.pcmBuffer += audio->pcm;
    onAudioChunk(audio->pcm);
    ++state.receivedChunks;
  }
  const QJsonValue turnComplete = content.value(QLatin1String("turnComplete"));
  if (turnComplete.isBool() && turnComplete.toBool()) state.turnComplete = true;
}

QCoro::Task<TTSResult> GeminiTTSLiveEngine::synthesize(TTSRequest request, SampleRateHandler onSampleRate,
                                                       AudioChunkHandler onAudioChunk,
                                                       CancellationToken cancel) const {
  // Everything the call needs is copied before the first suspension: the engine may go first.
  const QString key = gemini::requireAPIKey();
  const QString model =
      gemini::resolveSetting(config_.modelOverride, QStringLiteral("geminiLiveTTSModel"), kDefaultModel);
  const QString voice = gemini::resolveVoice(request, config_.voiceOverride);
  const TTSEngineID id = config_.engineID;
  Clock& clock = *config_.clock;
  const Clock::TimePoint start = clock.now();
  const QUrl url = endpointURL();
  if (!url.isValid() || url.host().isEmpty()) throw TTSError::invalidResponse(QStringLiteral("Failed to build URL"));
  qCInfo(lcGeminiLive, "[TTS/GeminiLive] connecting (streaming) model=%s voice=%s chars=%ld", qUtf8Printable(model),
         qUtf8Printable(voice), long(characterCount(request.text)));

  // Closed with 1000 on every way out, success or failure, when it goes out of scope.
  GeminiLiveSocket socket(clock, key);
  QNetworkRequest handshake(url);
  gemini::attachAPIKey(handshake, key);
  const Clock::TimePoint opened = clock.now();
  auto opening = socket.open(handshake, kConnectSeconds, cancel);
  co_await std::move(opening);
  // Setup is the first message on the socket; the turn is sent only after setupComplete has
  // arrived.
  send(socket, setupMessage(model, voice));
  auto acknowledging = awaitSetupComplete(socket, clock, cancel, key);
  co_await std::move(acknowledging);

  const Clock::TimePoint setupDone = clock.now();
  const QJsonObject turn = clientTurn(turnText(request.text, request.extraInstruction));
  const Clock::TimePoint turnSent = clock.now();
  send(socket, turn);

  StreamParseState state;
  // One deadline for the whole turn: all audio must arrive within kTurnSeconds of sending the
  // turn, not within that time per message.
  const Clock::TimePoint deadline = clock.now() + durationOf(kTurnSeconds);
  while (!state.turnComplete) {
    auto receiving = receiveBefore(socket, clock, deadline, kTurnSeconds, QStringLiteral("receive"), cancel);
    const QString text = co_await std::move(receiving);
    // The socket returns empty text for a binary frame that is not UTF-8; there is nothing in it
    // to parse.
    if (text.isEmpty()) continue;
    handleServerMessage(text, state, clock.now(), onSampleRate, onAudioChunk, key);
    // Throws even when the message just handled completed the turn, so a cancellation that fired
    // meanwhile is never reported as success.
    cancel.throwIfCancelled();
  }

  const Clock::TimePoint end = clock.now();
  // A completed turn that brought no audio is an emptyAudio error; no empty file is written.
  if (state.pcmBuffer.isEmpty()) throw TTSError::emptyAudio();
  const Clock::TimePoint postStart = clock.now();
  TTSResult result;
  // The rate comes from the last MIME type seen; handleServerMessage has already rejected any
  // change of rate, so it equals the announced one.
  result.sampleRate = gemini::checkedSampleRate(state.detectedMime);
  result.samples = floatSamplesFromPCM16(state.pcmBuffer);
  result.wavURL = makeTTSOutputURL(QStringLiteral("geminiLiveStream"));
  const long long written = gemini::writeWAVFile(result.wavURL, state.pcmBuffer, result.sampleRate);
  const Clock::TimePoint writeEnd = clock.now();

  // Inference spans sending the turn to turnComplete; network spans connecting, setup and the
  // turn.
  const double inference = gemini::seconds(turnSent, end);
  TTSMetrics m = gemini::makeMetrics(
      id, QStringLiteral("model=") + model + QStringLiteral(", voice=") + voice + QStringLiteral(", mime=") +
              state.detectedMime,
      request, result.sampleRate, qsizetype(result.samples.size()), inference);
  m.networkSeconds = gemini::seconds(opened, end);
  m.inferenceSeconds = inference;
  m.postProcessingSeconds = gemini::seconds(postStart, writeEnd);
  m.totalSeconds = gemini::seconds(start, clock.now());
  m.outputByteCount = written;
  m.notes = {{QStringLiteral("setupCompleteSec"), QString::asprintf("%.3f", gemini::seconds(opened, setupDone))},
             {QStringLiteral("chunks"), QString::number(state.receivedChunks)},
             {QStringLiteral("mimeType"), state.detectedMime},
             {QStringLiteral("streaming"), QStringLiteral("true")}};
  // firstAudioSec is added only when audio arrived, and it is measured from sending the turn.
  if (state.firstAudioTime)
    m.notes[QStringLiteral("firstAudioSec")] = QString::asprintf("%.3f", gemini::seconds(turnSent, *state.firstAudioTime));
  result.metrics = std::move(m);
  qCInfo(lcGeminiLive, "[TTS/GeminiLive] %s", qUtf8Printable(result.metrics.oneLineSummary()));
  socket.close();
  co_return result;
}

}  // namespace parlwise
