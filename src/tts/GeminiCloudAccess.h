#pragma once
// What the cloud synthesis engines share: the user's API key, the settings they resolve, the
// service address, the check of a server-supplied sample rate and the key's removal from any
// text that reaches a log line or an error. Main thread.
#include <QByteArray>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QString>
#include <optional>

#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"

class QNetworkAccessManager;

namespace parlwise::gemini {

inline constexpr const char* kAPIKeyAccount = "geminiTTSAPIKey";
inline constexpr const char* kDefaultVoice = "Kore";
inline constexpr int kDefaultSampleRate = 24000;

// What a cloud engine is constructed with; it holds nothing else between calls.
struct EngineConfig {
  TTSEngineID engineID;
  std::optional<QString> modelOverride;
  std::optional<QString> voiceOverride;
  Clock* clock;
};

// The stored key, exactly as stored; TTSError::missingAPIKey when it is missing or empty.
QString requireAPIKey();

// `first` when given, else the string setting under `defaultsKey`, else `fallback`.
QString resolveSetting(const std::optional<QString>& first, const QString& defaultsKey, const char* fallback);
// The request's voice, else the engine's override, else the "geminiTTSVoice" setting, else "Kore".
QString resolveVoice(const TTSRequest& request, const std::optional<QString>& voiceOverride);

inline double seconds(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The service's base address ("https://host[:port]"): $PARLWISE_GEMINI_ENDPOINT when set,
// else the public service. The live socket uses the same host with the secure websocket scheme.
QString serviceBaseURL();

// The key travels in this header, never in the address, so it stays out of every URL that
// transport errors and logs may quote.
void attachAPIKey(QNetworkRequest& request, const QString& key);

// `text` with every occurrence of the key (plain or percent-encoded) replaced by "<redacted>".
// Keys too short to be real secrets are left alone: replacing them would garble the text.
QString withoutKey(const QString& text, const QString& key);

// The audio of one answer part: its inline object ("inlineData", else "inline_data"), the
// object's "data" in strict standard Base64 (padding required; a line break or any other
// character outside the alphabet makes it undecodable) and its MIME type ("mimeType", else
// "mime_type"). None when the part has no inline object or its data does not decode.
struct InlineAudio {
  QByteArray pcm;
  std::optional<QString> mimeType;
};
std::optional<InlineAudio> inlineAudioOf(const QJsonValue& part);

// The rate a MIME type announces, 24000 Hz when it announces none. A rate that is not a
// plausible audio rate (zero, negative, absurdly high) fails with TTSError::invalidResponse.
int checkedSampleRate(const QString& mimeType);

// TTSError::invalidResponse for a run whose pieces arrive at different rates: one file holds one rate.
[[noreturn]] void failMixedSampleRates(int first, int later);

// The process-wide network access of the REST calls, made on first use (main thread).
QNetworkAccessManager& sharedNetworkAccess();

// Wraps `pcm16` unchanged in a mono WAV container and writes it atomically; returns the bytes
// written. Throws TTSError::fileIO.
long long writeWAVFile(const QString& path, const QByteArray& pcm16, int sampleRate);

// The metrics fields every cloud synthesis fills alike; the cloud engines never clone a voice.
TTSMetrics makeMetrics(TTSEngineID id, const QString& modelDescriptor, const TTSRequest& request, int sampleRate,
                       long long sampleCount, double synthesisSeconds);

}  // namespace parlwise::gemini
