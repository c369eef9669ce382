#pragma once
// An audio file of any container FFmpeg reads, decoded and converted to 16 kHz mono floats.
#include <QString>

#include <vector>

#include "foundation/CodedError.h"

namespace parlwise::gemma4 {

enum class Gemma4AudioFileErrorCode { unreadable, noAudio, decodeFailed, tooLong };

class Gemma4AudioFileError : public CodedError<Gemma4AudioFileErrorCode> {
 public:
  Gemma4AudioFileError(Gemma4AudioFileErrorCode code, const QString& detail) : CodedError(code, "Gemma4AudioFile: " + detail) {}
};

struct Gemma4AudioClip {
  std::vector<float> samples;  // 16 kHz mono, at most the decoding limit
  double duration = 0;         // the file's own length in seconds
};

// The model hears at most 30 s; decoding stops a second after that instead of holding a long
// file whole.
constexpr double kGemma4AudioDecodeSeconds = 31.0;

// Blocking: run it on a worker. Throws Gemma4AudioFileError.
Gemma4AudioClip decodeAudioFile(const QString& path, double maxSeconds = kGemma4AudioDecodeSeconds);

}  // namespace parlwise::gemma4
