#pragma once
// The chat-style recognition prompt: a system turn holding the context, a user turn holding
// the audio span (one placeholder per encoder output token), and the assistant turn opened
// with "language <language>" and the transcript marker.
#include <cstdint>
#include <string>
#include <vector>

namespace parlwise::qwen3 {

inline constexpr int32_t kImStart = 151644;
inline constexpr int32_t kImEnd = 151645;
inline constexpr int32_t kEndOfText = 151643;
inline constexpr int32_t kLineFeed = 198;
inline constexpr int32_t kSystem = 8948;
inline constexpr int32_t kUser = 872;
inline constexpr int32_t kAssistant = 77091;
inline constexpr int32_t kAudioStart = 151669;
inline constexpr int32_t kAudioPad = 151676;
inline constexpr int32_t kAudioEnd = 151670;
inline constexpr int32_t kAsrText = 151704;

struct Prompt {
  std::vector<int32_t> ids;
  int64_t audioStart = 0;
  int64_t audioEnd = 0;
};

Prompt buildPrompt(int64_t audioTokens, const std::vector<int32_t>& contextIds, const std::vector<int32_t>& languageIds);

bool isStopToken(int32_t id);

// Transcript tokens one second of speech can take in the densest language of the Qwen3
// vocabulary, with a margin: Tamil spoken fast (espeak-ng at 230 words a minute) takes about 26.
inline constexpr int64_t kDensestTranscriptTokensPerSecond = 30;

// Generated tokens allowed for `frames` feature frames (100 per second): 32 plus
// kDensestTranscriptTokensPerSecond per second, at most 32,000. A model stuck in a loop stops
// in proportion to the recording instead of after 32,000 steps, and no language is cut short.
int64_t maxGeneratedTokens(int64_t frames);

// The transcript of a decoded text: what follows the first "<asr_text>", spaces and tabs
// trimmed at both ends; the text unchanged without the marker.
std::string transcriptOf(const std::string& decoded);

}  // namespace parlwise::qwen3
