#pragma once
// The REST cloud synthesis engine. One-shot: the whole text in one generateContent request, the
// whole audio back as Base64 16-bit PCM, written as one WAV file. Streaming: the text cut into
// chunks, a bounded number of chunk requests in flight, each chunk's PCM handed over in text
// order as soon as the chunks before it are there, and one joined WAV file at the end.
// Main thread. The engine keeps nothing between calls; every call reads the key and settings.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"
#include "tts/GeminiCloudAccess.h"

namespace parlwise {

struct GeminiAudioPart {
  QByteArray pcm;
  QString mimeType;
  std::optional<QString> finishReason;
};

class GeminiTTSEngine {
 public:
  static constexpr const char* kAPIKeyAccount = gemini::kAPIKeyAccount;
  static constexpr const char* kDefaultModel = "gemini-3.1-flash-tts-preview";
  static constexpr const char* kDefaultVoice = gemini::kDefaultVoice;

  // What every chunk request of one streaming run shares, resolved once at its start.
  struct ChunkContext {
    std::optional<QString> extraInstruction;
    QString apiKey;
    QString model;
    QString voice;
  };
  struct ChunkAudio {
    QByteArray pcm;  // 16-bit little-endian mono, as received
    int sampleRate = gemini::kDefaultSampleRate;
    QString mimeType;
  };
  // The text chunker of the read-aloud side (text, target size, maximum size → chunks).
  using TextChunker = std::function<QStringList(const QString& text, int targetChunkSize, int maxChunkSize)>;
  using SampleRateHandler = std::function<void(int sampleRate)>;
  using ChunkHandler = std::function<void(int index, const QByteArray& pcm)>;

  GeminiTTSEngine(std::optional<QString> modelOverride = std::nullopt,
                  std::optional<QString> voiceOverride = std::nullopt, Clock& clock = Clock::system(),
                  TTSEngineID engineID = TTSEngineID::gemini);

  TTSEngineID engineID() const { return config_.engineID; }
  const std::optional<QString>& modelOverride() const { return config_.modelOverride; }
  const std::optional<QString>& voiceOverride() const { return config_.voiceOverride; }

  // One request for the whole text. Throws TTSError; `cancel` aborts the exchange (a network error).
  QCoro::Task<TTSResult> synthesize(TTSRequest request, CancellationToken cancel = {}) const;

  // Chunked requests, at most `parallelism` (at least 1) in flight. `onSampleRate` is called once,
  // before the first `onChunk`; `onChunk` gets indices 0, 1, 2, … in order. The first failure ends
  // the run with that error, cancelling the requests still in flight; no file is written then.
  QCoro::Task<TTSResult> synthesizeStreaming(TTSRequest request, int parallelism, int targetChunkSize,
                                             int maxChunkSize, SampleRateHandler onSampleRate, ChunkHandler onChunk,
                                             TextChunker chunker, CancellationToken cancel = {}) const;

  // One chunk's request: the director's notes around its text, the context's model, voice and key.
  static QCoro::Task<ChunkAudio> synthesizeChunk(QString text, ChunkContext context, Clock& clock,
                                                 CancellationToken cancel);

  static QString composePrompt(const QString& text, const std::optional<QString>& extraInstruction);
  // Throws TTSError::invalidResponse.
  static GeminiAudioPart extractAudioPart(const QJsonObject& response);
  static std::optional<int> sampleRate(const QString& mimeType);
  static std::optional<long long> retryAfterSeconds(const QString& text);

 private:
  // One answered generateContent exchange and the times the metrics need.
  struct Answer {
    int status = 0;
    qsizetype responseBytes = 0;
    GeminiAudioPart part;
    Clock::TimePoint networkStart;
    Clock::TimePoint arrival;
    Clock::TimePoint parseEnd;
  };
  // Sends one request and parses its audio part. With `logged`, the request and HTTP errors
  // are logged as the one-shot operation does; chunk requests stay silent.
  static QCoro::Task<Answer> post(QString model, QString voice, QString prompt, QString key, int characters,
                                  bool logged, Clock& clock, CancellationToken cancel);
  ChunkContext resolveContext(const TTSRequest& request) const;

  gemini::EngineConfig config_;
};

}  // namespace parlwise
