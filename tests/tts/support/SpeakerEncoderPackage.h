#pragma once
// A tiny speaker encoder of the ECAPA kind as an ML program package, to the speaker encoder's
// contract ("mels" fp32 [1, 1500, 128] -> "speaker_embedding" fp32 [1, dim]). The network and
// its parameter names are those of tests/reference/qwen3_tts_speaker_encoder.py, whose
// independent forward the embedding is compared with.
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace parlwise::test {

// The values of the named parameter, row-major.
using SpeakerEncoderWeights = std::function<std::vector<float>(const std::string& name)>;

void writeSpeakerEncoderPackage(const QString& path, const SpeakerEncoderWeights& weights, int64_t dim);

}  // namespace parlwise::test
