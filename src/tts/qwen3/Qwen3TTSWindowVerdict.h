#pragma once
// What the codec's check of shorter decode windows found for one compiled decoder, kept in a
// small file inside the compiled folder: the check costs a whole 500-frame decode, which
// otherwise every first synthesis after a load would wait for. The verdict counts only while
// every other file of the folder has the size and time it had when the check ran, and only for
// the check this build runs; anything else, a damaged file included, reads as no verdict.
#include <QString>

#include <optional>

namespace parlwise {

enum class Qwen3TTSWindowVerdict { agree, differ };

struct Qwen3TTSWindowVerdicts {
  // The file's name inside the compiled decoder folder.
  static constexpr const char* kFileName = "parlwise-window-check.json";

  static std::optional<Qwen3TTSWindowVerdict> read(const QString& compiledDecoder);
  // Replaces the file atomically; false when it cannot be written (the next load checks again).
  static bool write(const QString& compiledDecoder, Qwen3TTSWindowVerdict verdict);
};

}  // namespace parlwise
