#pragma once
// The live cloud synthesis engine: one secure websocket per synthesis, a setup message, the
// whole text as one client turn, and the speech back as Base64 16-bit PCM pieces. Each piece
// is handed to the caller the moment it is decoded; all of them are kept and written as one
// WAV file when the server reports the turn complete. Main thread.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"
#include "tts/GeminiCloudAccess.h"

namespace parlwise {

class GeminiLiveSocket;

class GeminiTTSLiveEngine {
 public:
  static constexpr const char* kDefaultModel = "gemini-3.1-flash-live-preview";
  static constexpr const char* kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
  static constexpr double kSetupSeconds = 10;
  static constexpr double kTurnSeconds = 60;
  static constexpr double kConnectSeconds = 60;

  using SampleRateHandler = std::function<void(int sampleRate)>;
  using AudioChunkHandler = std::function<void(const QByteArray& pcm)>;

  // What one call has received so far.
  struct StreamParseState {
    QByteArray pcmBuffer;
    std::optional<Clock::TimePoint> firstAudioTime;
    QString detectedMime = QStringLiteral("audio/pcm;rate=24000");
    bool turnComplete = false;
    int receivedChunks = 0;
    bool sampleRateAnnounced = false;
    int announcedSampleRate = 0;  // one rate per call: every later piece must keep it
  };

  GeminiTTSLiveEngine(std::optional<QString> modelOverride = std::nullopt,
                      std::optional<QString> voiceOverride = std::nullopt, Clock& clock = Clock::system(),
                      TTSEngineID engineID = TTSEngineID::geminiLive);

  TTSEngineID engineID() const { return config_.engineID; }

  // `onSampleRate` once, right before the first piece; `onAudioChunk` for every piece, in
  // arrival order. Throws TTSError (or CancellationError when `cancel` fires between steps).
  QCoro::Task<TTSResult> synthesize(TTSRequest request, SampleRateHandler onSampleRate, AudioChunkHandler onAudioChunk,
                                    CancellationToken cancel = {}) const;

  static QJsonObject thinkingConfig(const QString& model);
  static QString turnText(const QString& text, const std::optional<QString>& extraInstruction);
  static const QString& systemInstruction();
  static QJsonObject setupMessage(const QString& model, const QString& voice);
  static QJsonObject clientTurn(const QString& turnText);

  // Returns once the server acknowledges the setup; throws.
  static QCoro::Task<> awaitSetupComplete(GeminiLiveSocket& socket, Clock& clock, CancellationToken cancel,
                                          QString secret);
  // One server message of the streaming phase; `now` is when it was taken. Throws TTSError.
  // `secret` is removed from the server's error texts.
  static void handleServerMessage(const QString& text, StreamParseState& state, Clock::TimePoint now,
                                  const SampleRateHandler& onSampleRate, const AudioChunkHandler& onAudioChunk,
                                  const QString& secret = {});

 private:
  gemini::EngineConfig config_;
};

}  // namespace parlwise
