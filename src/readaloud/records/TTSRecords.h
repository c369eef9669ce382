#pragma once
// The records every synthesis engine shares: one request, one result, the errors, and the
// WAV container the engines write.
#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "foundation/CodedError.h"

namespace parlwise {

struct TTSRequest {
  QString text;
  QString language;  // code
  std::optional<QString> voice;
  std::optional<QString> referenceAudio;  // path of a WAV file
  std::optional<QString> extraInstruction;
};

struct TTSResult {
  QString wavURL;  // path of the written WAV file
  std::vector<float> samples;
  int sampleRate = 0;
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
  static TTSError networkError(const QString& detail);
  static TTSError fileIO(const QString& detail);
  static TTSError rateLimited(std::optional<long long> retryAfterSeconds, const QString& model);
  static TTSError missingAPIKey();

 private:
  TTSError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// A WAV file (RIFF, PCM 16-bit) around `pcm16` as given.
QByteArray makeWAVData(const QByteArray& pcm16, int sampleRate, int channels);
// Little-endian 16-bit samples as floats in [-1, 1).
std::vector<float> floatSamplesFromPCM16(const QByteArray& pcm16);
// A new file location in the temporary folder for one synthesis.
QString makeTTSOutputURL(const QString& tag);

}  // namespace parlwise
