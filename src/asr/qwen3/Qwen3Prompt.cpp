/*
 * Assembles the token ids of a recognition prompt, bounds how many tokens decoding may generate,
 * and cuts the transcript out of decoded text.
 */
#include "asr/qwen3/Qwen3Prompt.h"

#include <algorithm>

namespace parlwise::qwen3 {

Prompt buildPrompt(int64_t audioTokens, const std::vector<int32_t>& contextIds, const std::vector<int32_t>& languageIds) {
  Prompt p;
  auto add = [&](std::initializer_list<int32_t> ids) { p.ids.insert(p.ids.end(), ids); };
  add({kImStart, kSystem, kLineFeed});
  p.ids.insert(p.ids.end(), contextIds.begin(), contextIds.end());
  add({kImEnd, kLineFeed, kImStart, kUser, kLineFeed, kAudioStart});
  // audioStart indexes the first placeholder, which comes right after the audio-start token.
  // audioEnd lies one past the last placeholder, so audioEnd - audioStart equals audioTokens, the
  // span the decoder replaces with encoder output.
  p.audioStart = int64_t(p.ids.size());
  p.ids.insert(p.ids.end(), size_t(audioTokens), kAudioPad);
  p.audioEnd = int64_t(p.ids.size());
  add({kAudioEnd, kImEnd, kLineFeed, kImStart, kAssistant, kLineFeed});
  p.ids.insert(p.ids.end(), languageIds.begin(), languageIds.end());
  add({kAsrText});
  return p;
}

bool isStopToken(int32_t id) { return id == kImEnd || id == kEndOfText; }

int64_t maxGeneratedTokens(int64_t frames) {
  // Frames are clamped to [0, 2^30] before multiplying so the product cannot overflow. 1000 frames
  // (10 s) give 32 + 1000 * 30 / 100 = 332, and the cap of 32,000 is reached at 106,560 frames.
  return std::min<int64_t>(32000, 32 + std::min<int64_t>(std::max<int64_t>(0, frames), 1 << 30) * kDensestTranscriptTokensPerSecond / 100);
}

std::string transcriptOf(const std::string& decoded) {
  static const std::string marker = "<asr_text>";
  const size_t at = decoded.find(marker);
  if (at == std::string::npos) return decoded;
  std::string rest = decoded.substr(at + marker.size());
  // Only spaces and tabs are trimmed, and a marker followed by nothing else yields an empty
  // string.
  const size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const size_t end = rest.find_last_not_of(" \t");
  return rest.substr(begin, end - begin + 1);
}

}  // namespace parlwise::qwen3
