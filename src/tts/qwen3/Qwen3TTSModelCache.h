#pragma once
// Where the local synthesis keeps its model files, and how they are read.
#include <QString>

#include <map>
#include <string>

#include "foundation/CodedError.h"
#include "ml/Safetensors.h"

namespace parlwise {

enum class Qwen3TTSDownloadErrorCode { failedToDownload, noWeightsFound, configMissing };

class Qwen3TTSDownloadError : public CodedError<Qwen3TTSDownloadErrorCode> {
 public:
  static Qwen3TTSDownloadError failedToDownload(const QString& detail);
  static Qwen3TTSDownloadError noWeightsFound(const QString& folder);
  static Qwen3TTSDownloadError configMissing(const QString& folder);

 private:
  using CodedError::CodedError;
};

struct Qwen3TTSModelCache {
  static QString cacheRootDirectory();                       // QWEN3_TTS_CACHE_DIR or <caches>/qwen3-tts
  static QString localRepoDirectory(const QString& repoID);  // throws (folder creation)
  static bool isCoreMLCodecAvailable();
  static std::map<std::string, ml::TensorView> loadSafetensorsWeights(const QString& folder);  // throws
  static constexpr const char* kCoreMLRepoID = "morvane/Qwen3-TTS-12Hz-1.7B-CustomVoice-CoreML";
};

}  // namespace parlwise
