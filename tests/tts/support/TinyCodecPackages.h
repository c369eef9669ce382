#pragma once
// Tiny codec packages written by our program writer to the codec's tensor contracts (feature
// names, shapes, element types), computing simple functions of their inputs so that a test can
// tell which codes, samples or mel frames reached the model:
//   decoder  "audio_codes" int32 [1, 500, 16] -> "audio_values" fp32 [1, 1, 960000]:
//            value i = code0[t] + code1[t] * i * 1e-6, t = i / 1920, i counted in the window;
//   encoder  "audio_samples" fp32 [1, 1, 345600] -> "audio_codes" int32 [1, 16, 180]:
//            code [0, k, t] = trunc(sample[t * 1920]) + 100 k, inside the 2048-entry code
//            tables for first samples from 0 to 547;
//   speaker  "mels" fp32 [1, 1500, 128] -> "speaker_embedding" fp32 [1, 256]:
//            [0, m] = sum over t of mel[t][m], [0, 128 + m] = sum over t of t * mel[t][m].
// Options bend one contract at a time for the error paths.
//
// A shape-free decoder computes the same contract from operations none of whose constants is
// sized by the window, so it also runs on fewer frames. With s = code + 1 (a code 0 frame
// reads 1, a frame beyond the input 0), value i of frame t, j = i mod 1920, is
//   m0[t] + m1[t] * j * 1e-6, where m1[t] = s1[t] and m0[t] is, by its reach,
//   earlierFrames: s0[t] + 0.5 s0[t - 1];  laterFrames: s0[t] + 0.5 s0[t + 1];
//   wholeWindow:   s0[t] + the mean of s0 over the window (and m1 likewise with s1).
#include <QString>

#include <cstdint>
#include <string>

namespace parlwise::test {

struct TinyDecoderOptions {
  std::string outputName = "audio_values";
  int64_t outputSamples = 960000;  // fewer or more than one window's samples
};
struct TinyEncoderOptions {
  std::string outputName = "audio_codes";
  int64_t frames = 180;
};
struct TinySpeakerEncoderOptions {
  std::string outputName = "speaker_embedding";
};

void writeTinyDecoderPackage(const QString& path, const TinyDecoderOptions& options = {});
void writeTinyEncoderPackage(const QString& path, const TinyEncoderOptions& options = {});
void writeTinySpeakerEncoderPackage(const QString& path, const TinySpeakerEncoderOptions& options = {});
// The three packages under their own names in `folder` (created).
void writeTinyCodecPackages(const QString& folder);

enum class TinyDecoderReach { earlierFrames, laterFrames, wholeWindow };
void writeShapeFreeDecoderPackage(const QString& path, TinyDecoderReach reach);

// The tiny decoder's sample at index `i` of a window whose frame holds these two codes.
inline float tinyDecoderValue(int32_t code0, int32_t code1, int64_t i) {
  return float(code0) + float(code1) * (float(i) * 1e-6f);
}

}  // namespace parlwise::test
