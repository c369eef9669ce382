/*
 * Maps each local model size to its stored name and its hub repository through one table. Looking
 * up a size that is not in the table falls back to the first row, small. Looking up an unknown
 * name gives nullopt.
 */
#include "readaloud/service/ReadAloudEngines.h"

#include <array>

namespace parlwise {

namespace {
struct SizeRow {
  LocalTTSModelSize size;
  const char* raw;
  const char* repoID;
};
constexpr std::array kSizes{
    SizeRow{LocalTTSModelSize::small, "small", "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"},
    SizeRow{LocalTTSModelSize::large, "large", "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"},
    SizeRow{LocalTTSModelSize::baseLarge, "baseLarge", "Qwen/Qwen3-TTS-12Hz-1.7B-Base"},
    SizeRow{LocalTTSModelSize::voiceDesignLarge, "voiceDesignLarge", "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"},
};
const SizeRow& row(LocalTTSModelSize size) {
  for (const SizeRow& r : kSizes)
    if (r.size == size) return r;
  return kSizes[0];
}
}  // namespace

QString local_tts_model_size::rawValue(LocalTTSModelSize size) { return QString::fromLatin1(row(size).raw); }

QString local_tts_model_size::repoID(LocalTTSModelSize size) { return QString::fromLatin1(row(size).repoID); }

std::optional<LocalTTSModelSize> local_tts_model_size::fromRawValue(const QString& raw) {
  for (const SizeRow& r : kSizes)
    if (raw == QLatin1String(r.raw)) return r.size;
  return std::nullopt;
}

}  // namespace parlwise
