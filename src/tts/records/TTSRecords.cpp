/*
 * Gives the engine identifiers their stored names, labels and backend texts from one table, and
 * builds, prints and serialises the measurements of one synthesis. make fills the fields every
 * engine computes alike; engines then add timings, notes or an error. oneLineSummary and
 * markdownReport render the same fields for logs and reports, and toJson and fromJson round-trip
 * them, with fromJson rejecting any object whose required keys are absent or mistyped. The
 * TTSError factories attach a fixed prefix to each code's message.
 */
#include "tts/records/TTSRecords.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QStringList>

#include "foundation/TextMetrics.h"

namespace parlwise {
namespace {

// One table row per engine: the stored name, the display label and the backend text shown beside
// it.
struct EngineIDRow {
  TTSEngineID id;
  const char* raw;
  const char* label;
  const char* backend;
};

// clang-format off
constexpr EngineIDRow kEngineIDs[] = {
    {TTSEngineID::gemini,       "gemini-3.1-flash-tts",      "Gemini Flash TTS",            "Cloud API"},
    {TTSEngineID::geminiLive,   "gemini-3.1-flash-tts-live", "Gemini Flash TTS (Live API)", "Cloud API"},
    {TTSEngineID::kokoroCoreML, "kokoro-82m-coreml",         "Kokoro-82M (CoreML / ANE)",   "CoreML (ANE)"},
    {TTSEngineID::qwen3,        "qwen3-tts-native",          "Qwen3-TTS (Local)",           "MLX (自前実装)"},
};
// clang-format on

const EngineIDRow& rowOf(TTSEngineID id) {
  for (const EngineIDRow& row : kEngineIDs)
    if (row.id == id) return row;
  // An id with no row in the table gets the first row.
  return kEngineIDs[0];
}

// printf-style formatting of one double, e.g. "%.2fs" with 1.234 gives "1.23s".
QString fixed(const char* format, double value) { return QString::asprintf(format, value); }

}  // namespace

namespace tts_engine_id {
QString rawValue(TTSEngineID id) { return QString::fromLatin1(rowOf(id).raw); }
// Exact match against the stored names; anything else gives no engine.
std::optional<TTSEngineID> fromRawValue(const QString& raw) {
  for (const EngineIDRow& row : kEngineIDs)
    if (raw == QLatin1String(row.raw)) return row.id;
  return std::nullopt;
}
const std::vector<TTSEngineID>& allCases() {
  static const std::vector<TTSEngineID> cases = {TTSEngineID::gemini, TTSEngineID::geminiLive,
                                                 TTSEngineID::kokoroCoreML, TTSEngineID::qwen3};
  return cases;
}
QString engineLabel(TTSEngineID id) { return QString::fromUtf8(rowOf(id).label); }
QString backend(TTSEngineID id) { return QString::fromUtf8(rowOf(id).backend); }
}  // namespace tts_engine_id

TTSMetrics TTSMetrics::make(TTSEngineID id, const QString& modelDescriptor, const TTSRequest& request,
                            int sampleRate, long long sampleCount, double synthesisSeconds) {
  TTSMetrics m;
  m.engineID = tts_engine_id::rawValue(id);
  m.engineLabel = tts_engine_id::engineLabel(id);
  m.backend = tts_engine_id::backend(id);
  m.modelDescriptor = modelDescriptor;
  m.timestamp = QDateTime::currentDateTimeUtc();
  // Counted with characterCount, so the number can differ from the UTF-16 length and from the
  // UTF-8 byte count on the next line.
  m.inputCharCount = int(characterCount(request.text));
  m.inputByteCount = int(request.text.toUtf8().size());
  m.language = request.language;
  m.voiceCloningMode = request.referenceAudio.has_value();
  // Reference length in seconds, e.g. 48000 samples at 24000 Hz give 2.0; a zero or negative rate
  // leaves it unset.
  if (request.referenceAudio && request.referenceAudio->sampleRate > 0)
    m.referenceAudioSeconds = double(request.referenceAudio->samples.size()) / request.referenceAudio->sampleRate;
  m.sampleRate = sampleRate;
  // make describes mono output only.
  m.channels = 1;
  m.sampleCount = sampleCount;
  // Zero when the rate is unknown, which then makes rtfx and the per-character ratios zero as
  // well.
  m.audioDurationSeconds = sampleRate > 0 ? double(sampleCount) / sampleRate : 0.0;
  // Real-time factor: 3 s of audio made in 1.5 s gives 2.0. Left unset when no synthesis time was
  // given, so no division by zero.
  if (synthesisSeconds > 0) m.rtfx = m.audioDurationSeconds / synthesisSeconds;
  // With no counted characters both ratios stay unset; e.g. 1.5 s for 30 characters gives 50 ms
  // per character.
  if (m.inputCharCount > 0) {
    m.msPerInputChar = synthesisSeconds * 1000.0 / m.inputCharCount;
    m.audioSecondsPerChar = m.audioDurationSeconds / m.inputCharCount;
  }
  return m;
}

QString TTSMetrics::oneLineSummary() const {
  const QString dot = QStringLiteral(" \u00B7 ");
  // A failed run prints only label, input size, total time and the error message; the success form
  // below prints the audio and timing fields instead.
  if (errorMessage)
    return QStringLiteral("[FAIL] ") + engineLabel + dot + QString::number(inputCharCount) + QStringLiteral("chars") +
           dot + fixed("%.2fs", totalSeconds) + dot + *errorMessage;
  return engineLabel + dot + QStringLiteral("in=%1 chars").arg(inputCharCount) + dot +
         QStringLiteral("out=") + fixed("%.2fs", audioDurationSeconds) + dot + QStringLiteral("infer=") +
         fixed("%.2fs", inferenceSeconds) + dot + QStringLiteral("total=") + fixed("%.2fs", totalSeconds) + dot +
         QStringLiteral("RTFx=") + (rtfx ? fixed("%.2fx", *rtfx) : QStringLiteral("n/a")) + dot +
         QStringLiteral("%1Hz/%2ch").arg(sampleRate).arg(channels);
}

// A Markdown heading, a bullet list of context, then a two-column table; optional measurements
// with no value get no row, and notes follow in key order because they sit in a std::map.
QString TTSMetrics::markdownReport() const {
  QStringList lines;
  const auto row = [&](const QString& name, const QString& value) {
    lines << QStringLiteral("| ") + name + QStringLiteral(" | ") + value + QStringLiteral(" |");
  };
  lines << QStringLiteral("### ") + engineLabel + QStringLiteral(" [") + backend + QLatin1Char(']');
  lines << QStringLiteral("- timestamp: ") + timestamp.toUTC().toString(Qt::ISODate);
  lines << QStringLiteral("- model: ") + modelDescriptor;
  lines << QStringLiteral("- language: ") + language;
  lines << QStringLiteral("- voice cloning: ") + (voiceCloningMode ? QStringLiteral("true") : QStringLiteral("false"));
  // Reference length appears only when the request carried reference audio with a positive rate.
  if (referenceAudioSeconds) lines << QStringLiteral("- reference audio: ") + fixed("%.2f", *referenceAudioSeconds) + 's';
  lines << QString();
  lines << QStringLiteral("| metric | value |") << QStringLiteral("|---|---|");
  row(QStringLiteral("input chars"), QString::number(inputCharCount));
  row(QStringLiteral("input bytes (UTF-8)"), QString::number(inputByteCount));
  if (modelLoadSeconds) row(QStringLiteral("model load"), fixed("%.3fs", *modelLoadSeconds));
  if (networkSeconds) row(QStringLiteral("network"), fixed("%.3fs", *networkSeconds));
  row(QStringLiteral("inference"), fixed("%.3fs", inferenceSeconds));
  row(QStringLiteral("post-processing"), fixed("%.3fs", postProcessingSeconds));
  row(QStringLiteral("**total (end-to-end)**"), QStringLiteral("**") + fixed("%.3fs", totalSeconds) + QStringLiteral("**"));
  row(QStringLiteral("audio duration"), fixed("%.3fs", audioDurationSeconds));
  row(QStringLiteral("sample rate"), QString::number(sampleRate) + QStringLiteral(" Hz"));
  row(QStringLiteral("channels"), QString::number(channels));
  row(QStringLiteral("sample count"), QString::number(sampleCount));
  row(QStringLiteral("output bytes"), QString::number(outputByteCount));
  if (rtfx) row(QStringLiteral("**RTFx**"), QStringLiteral("**") + fixed("%.2fx", *rtfx) + QStringLiteral("**"));
  if (msPerInputChar) row(QStringLiteral("ms / input char"), fixed("%.2f", *msPerInputChar));
  if (audioSecondsPerChar) row(QStringLiteral("audio s / char"), fixed("%.3f", *audioSecondsPerChar));
  if (errorMessage) row(QStringLiteral("**ERROR**"), *errorMessage);
  if (!notes.empty()) {
    lines << QString() << QStringLiteral("**notes:**");
    for (const auto& [key, value] : notes) lines << QStringLiteral("- ") + key + QStringLiteral(": ") + value;
  }
  return lines.join(QLatin1Char('\n'));
}

QJsonObject TTSMetrics::toJson() const {
  QJsonObject o;
  // Optional values with no value are left out of the object entirely; fromJson reads a missing
  // key back as unset.
  const auto optional = [&o](const char* key, const std::optional<double>& value) {
    if (value) o.insert(QLatin1String(key), *value);
  };
  o.insert(QStringLiteral("engineID"), engineID);
  o.insert(QStringLiteral("engineLabel"), engineLabel);
  o.insert(QStringLiteral("backend"), backend);
  o.insert(QStringLiteral("modelDescriptor"), modelDescriptor);
  o.insert(QStringLiteral("timestamp"), timestamp.toUTC().toString(Qt::ISODate));
  o.insert(QStringLiteral("inputCharCount"), inputCharCount);
  o.insert(QStringLiteral("inputByteCount"), inputByteCount);
  o.insert(QStringLiteral("language"), language);
  o.insert(QStringLiteral("voiceCloningMode"), voiceCloningMode);
  optional("referenceAudioSeconds", referenceAudioSeconds);
  optional("modelLoadSeconds", modelLoadSeconds);
  optional("networkSeconds", networkSeconds);
  o.insert(QStringLiteral("inferenceSeconds"), inferenceSeconds);
  o.insert(QStringLiteral("postProcessingSeconds"), postProcessingSeconds);
  o.insert(QStringLiteral("totalSeconds"), totalSeconds);
  o.insert(QStringLiteral("audioDurationSeconds"), audioDurationSeconds);
  o.insert(QStringLiteral("sampleRate"), sampleRate);
  o.insert(QStringLiteral("channels"), channels);
  // The 64-bit counts are stored as JSON numbers (doubles), so fromJson casts them back to long
  // long.
  o.insert(QStringLiteral("sampleCount"), double(sampleCount));
  o.insert(QStringLiteral("outputByteCount"), double(outputByteCount));
  optional("rtfx", rtfx);
  optional("msPerInputChar", msPerInputChar);
  optional("audioSecondsPerChar", audioSecondsPerChar);
  if (errorMessage) o.insert(QStringLiteral("errorMessage"), *errorMessage);
  QJsonObject notesObject;
  for (const auto& [key, value] : notes) notesObject.insert(key, value);
  // The notes object is written even when empty, because fromJson requires it.
  o.insert(QStringLiteral("notes"), notesObject);
  return o;
}

std::optional<TTSMetrics> TTSMetrics::fromJson(const QJsonObject& o) {
  // Each helper below ANDs its type check into ok and still returns a value, so parsing runs to
  // the end and a single failed check makes the whole result none.
  bool ok = true;
  const auto string = [&](const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    ok = ok && v.isString();
    return v.toString();
  };
  const auto number = [&](const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    ok = ok && v.isDouble();
    return v.toDouble();
  };
  // A missing or null key means unset; any other non-number fails the parse.
  const auto optionalNumber = [&](const char* key) -> std::optional<double> {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    ok = ok && v.isDouble();
    return v.toDouble();
  };
  TTSMetrics m;
  m.engineID = string("engineID");
  m.engineLabel = string("engineLabel");
  m.backend = string("backend");
  m.modelDescriptor = string("modelDescriptor");
  m.timestamp = QDateTime::fromString(string("timestamp"), Qt::ISODate);
  // A timestamp string that does not parse as ISO date also fails the parse.
  ok = ok && m.timestamp.isValid();
  // Stored doubles are truncated by the casts, e.g. 12.9 becomes 12.
  m.inputCharCount = int(number("inputCharCount"));
  m.inputByteCount = int(number("inputByteCount"));
  m.language = string("language");
  ok = ok && o.value(QStringLiteral("voiceCloningMode")).isBool();
  m.voiceCloningMode = o.value(QStringLiteral("voiceCloningMode")).toBool();
  m.referenceAudioSeconds = optionalNumber("referenceAudioSeconds");
  m.modelLoadSeconds = optionalNumber("modelLoadSeconds");
  m.networkSeconds = optionalNumber("networkSeconds");
  m.inferenceSeconds = number("inferenceSeconds");
  m.postProcessingSeconds = number("postProcessingSeconds");
  m.totalSeconds = number("totalSeconds");
  m.audioDurationSeconds = number("audioDurationSeconds");
  m.sampleRate = int(number("sampleRate"));
  m.channels = int(number("channels"));
  m.sampleCount = (long long)number("sampleCount");
  m.outputByteCount = (long long)number("outputByteCount");
  m.rtfx = optionalNumber("rtfx");
  m.msPerInputChar = optionalNumber("msPerInputChar");
  m.audioSecondsPerChar = optionalNumber("audioSecondsPerChar");
  const QJsonValue error = o.value(QStringLiteral("errorMessage"));
  if (error.isString()) m.errorMessage = error.toString();
  else ok = ok && (error.isUndefined() || error.isNull());
  const QJsonValue notesValue = o.value(QStringLiteral("notes"));
  ok = ok && notesValue.isObject();
  const QJsonObject notes = notesValue.toObject();
  // The loop stops at the first note whose value is not a string, which then fails the parse.
  for (auto it = notes.begin(); ok && it != notes.end(); ++it) {
    ok = it.value().isString();
    m.notes[it.key()] = it.value().toString();
  }
  if (!ok) return std::nullopt;
  return m;
}

TTSError TTSError::invalidResponse(const QString& detail) {
  return {Code::invalidResponse, QStringLiteral("Invalid response: ") + detail};
}
TTSError TTSError::networkError(const QString& underlying) {
  return {Code::networkError, QStringLiteral("Network error: ") + underlying};
}
TTSError TTSError::engineUnavailable(const QString& reason) {
  return {Code::engineUnavailable, QStringLiteral("Engine unavailable: ") + reason};
}
TTSError TTSError::synthesisFailed(const QString& detail) {
  return {Code::synthesisFailed, QStringLiteral("Synthesis failed: ") + detail};
}
TTSError TTSError::fileIO(const QString& detail) { return {Code::fileIO, QStringLiteral("File I/O error: ") + detail}; }
// The only factory that fills retryAfterSeconds_; every other error leaves it unset.
TTSError TTSError::rateLimited(std::optional<long long> retryAfterSeconds, std::optional<QString> model) {
  // With a model name the text gets " (name)" after "exceeded"; without one, nothing.
  const QString modelText = model ? QStringLiteral(" (") + *model + QLatin1Char(')') : QString();
  QString text;
  // With a retry time the message gives the seconds, e.g. 30 produces "about 30 seconds";
  // otherwise it asks to wait a moment. Both texts go through translation.
  if (retryAfterSeconds)
    text = QCoreApplication::translate("TTSError",
                                       "Gemini API quota exceeded%1. Please wait about %2 seconds and try again, "
                                       "or switch to a different model / disable High quality mode.")
               .arg(modelText)
               .arg(*retryAfterSeconds);
  else
    text = QCoreApplication::translate("TTSError",
                                       "Gemini API quota exceeded%1. Please wait a moment and try again, or switch "
                                       "to a different model / disable High quality mode.")
               .arg(modelText);
  TTSError error{Code::rateLimited, text};
  error.retryAfterSeconds_ = retryAfterSeconds;
  return error;
}
TTSError TTSError::missingAPIKey() {
  return {Code::missingAPIKey, QStringLiteral("API key is not set. Please enter your Gemini API key in the Read Aloud settings.")};
}
TTSError TTSError::modelNotLoaded() { return {Code::modelNotLoaded, QStringLiteral("Model is not loaded.")}; }
TTSError TTSError::emptyAudio() { return {Code::emptyAudio, QStringLiteral("Synthesizer returned empty audio.")}; }

}  // namespace parlwise
