#pragma once
// The values that travel between whoever asks for speech and the synthesis engines: the
// engine identifier, one request, one result with its measurements, and the errors.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "foundation/CodedError.h"

namespace parlwise {

enum class TTSEngineID { gemini, geminiLive, kokoroCoreML, qwen3 };

namespace tts_engine_id {
QString rawValue(TTSEngineID id);
std::optional<TTSEngineID> fromRawValue(const QString& raw);
const std::vector<TTSEngineID>& allCases();
QString engineLabel(TTSEngineID id);
QString backend(TTSEngineID id);
}  // namespace tts_engine_id

struct TTSRequest {
  struct ReferenceAudio {
    std::vector<float> samples;  // mono
    int sampleRate = 0;
    QString transcript;
  };

  QString text;
  QString language;  // code, e.g. "ja"
  std::optional<QString> voice;
  std::optional<ReferenceAudio> referenceAudio;
  std::optional<QString> extraInstruction;
};

struct TTSMetrics {
  QString engineID;
  QString engineLabel;
  QString backend;
  QString modelDescriptor;
  QDateTime timestamp;
  int inputCharCount = 0;
  int inputByteCount = 0;
  QString language;
  bool voiceCloningMode = false;
  std::optional<double> referenceAudioSeconds;
  std::optional<double> modelLoadSeconds;
  std::optional<double> networkSeconds;
  double inferenceSeconds = 0;
  double postProcessingSeconds = 0;
  double totalSeconds = 0;
  double audioDurationSeconds = 0;
  int sampleRate = 0;
  int channels = 1;
  long long sampleCount = 0;
  long long outputByteCount = 0;
  std::optional<double> rtfx;
  std::optional<double> msPerInputChar;
  std::optional<double> audioSecondsPerChar;
  std::optional<QString> errorMessage;
  std::map<QString, QString> notes;  // ordered by key

  // The fields every engine fills the same way: identity, text sizes, language, reference
  // length, audio length and the three per-character ratios (from `synthesisSeconds`).
  static TTSMetrics make(TTSEngineID id, const QString& modelDescriptor, const TTSRequest& request,
                         int sampleRate, long long sampleCount, double synthesisSeconds);

  QString oneLineSummary() const;
  QString markdownReport() const;

  QJsonObject toJson() const;
  // None when a required key is missing or has the wrong type.
  static std::optional<TTSMetrics> fromJson(const QJsonObject& object);
};

struct TTSResult {
  QString wavURL;  // path of the written WAV file
  std::vector<float> samples;
  int sampleRate = 0;
  TTSMetrics metrics;
};

enum class TTSErrorCode {
  invalidResponse,
  networkError,
  engineUnavailable,
  synthesisFailed,
  fileIO,
  rateLimited,
  missingAPIKey,
  modelNotLoaded,
  emptyAudio
};

class TTSError : public CodedError<TTSErrorCode> {
 public:
  static TTSError invalidResponse(const QString& detail);
  // `underlying`: the underlying error's user-readable description.
  static TTSError networkError(const QString& underlying);
  static TTSError engineUnavailable(const QString& reason);
  static TTSError synthesisFailed(const QString& detail);
  static TTSError fileIO(const QString& detail);
  static TTSError rateLimited(std::optional<long long> retryAfterSeconds, std::optional<QString> model);
  static TTSError missingAPIKey();
  static TTSError modelNotLoaded();
  static TTSError emptyAudio();

  const std::optional<long long>& retryAfterSeconds() const { return retryAfterSeconds_; }

 private:
  TTSError(Code code, QString description) : CodedError(code, std::move(description)) {}
  std::optional<long long> retryAfterSeconds_;
};

}  // namespace parlwise
