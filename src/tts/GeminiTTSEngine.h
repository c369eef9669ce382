#pragma once
// The one-shot cloud synthesis engine: the whole text in one generateContent request, the
// whole audio back as base64 16-bit PCM, written as a WAV file. Main thread.
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <optional>

#include "readaloud/records/TTSRecords.h"

namespace parlwise {

struct GeminiAudioPart {
  QByteArray pcm;
  QString mimeType;
  std::optional<QString> finishReason;
};

class GeminiTTSEngine {
 public:
  static constexpr const char* kAPIKeyAccount = "geminiTTSAPIKey";
  static constexpr const char* kDefaultModel = "gemini-3.1-flash-tts-preview";
  static constexpr const char* kDefaultVoice = "Kore";

  GeminiTTSEngine(std::optional<QString> modelOverride = std::nullopt,
                  std::optional<QString> voiceOverride = std::nullopt);

  const std::optional<QString>& modelOverride() const { return modelOverride_; }
  const std::optional<QString>& voiceOverride() const { return voiceOverride_; }

  // Throws TTSError; the key is read from the keychain on every call.
  QCoro::Task<TTSResult> synthesize(TTSRequest request) const;

  // The service's base address: $PARLWISE_GEMINI_ENDPOINT when set, else the public service.
  static QString baseURL();
  static QString composePrompt(const QString& text, const std::optional<QString>& extraInstruction);
  // Throws TTSError::invalidResponse.
  static GeminiAudioPart extractAudioPart(const QJsonObject& response);
  static std::optional<int> sampleRate(const QString& mimeType);
  static std::optional<long long> retryAfterSeconds(const QString& text);

 private:
  std::optional<QString> modelOverride_;
  std::optional<QString> voiceOverride_;
};

}  // namespace parlwise
