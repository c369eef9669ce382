#pragma once
// Where the local synthesis model's files live: the cache root, the folder of one model
// repository, whether the codec packages are on disk, and every weight of a folder. No state;
// callable from any thread.
#include <QString>

#include <map>
#include <string>

#include "foundation/CodedError.h"
#include "ml/Safetensors.h"

namespace parlwise {

enum class Qwen3TTSDownloadErrorCode { failedToDownload, noWeightsFound, configMissing, folderNotCreated };

class Qwen3TTSDownloadError : public CodedError<Qwen3TTSDownloadErrorCode> {
 public:
  // "Failed to download: <detail>"
  static Qwen3TTSDownloadError failedToDownload(const QString& detail);
  // "No safetensors files found in: <folder>"
  static Qwen3TTSDownloadError noWeightsFound(const QString& folder);
  // "config.json not found in: <folder>"
  static Qwen3TTSDownloadError configMissing(const QString& folder);
  // "Could not create the model folder: <folder>"
  static Qwen3TTSDownloadError folderNotCreated(const QString& folder);

 private:
  Qwen3TTSDownloadError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

struct Qwen3TTSModelCache {
  // "QWEN3_TTS_CACHE_DIR" when set and not blank (used untrimmed), else <caches>/qwen3-tts.
  // Not created.
  static QString cacheRootDirectory();
  // <root>/<sanitized id> when it holds a ".safetensors" file; otherwise the hub folder
  // <root>/models/<owner>/<name>, created. Throws Qwen3TTSDownloadError(folderNotCreated).
  static QString localRepoDirectory(const QString& repoID);
  // Whether a talker or codec folder holds a finished download: its download record, or for a
  // folder without one (an earlier version's) the talker's configuration and tokenizer files,
  // and weights whose headers fit their files.
  static bool isTalkerDownloaded(const QString& folder);
  static bool isCodecDownloaded(const QString& folder);
  static bool isDownloaded(const QString& talkerFolder, const QString& codecFolder);
  // <root>/coreml, where the codec packages may be placed by hand.
  static QString coreMLPackagesDirectory();
  // Each codec package holds its "Manifest.json" in <root>/coreml, or else in the package
  // repository's folder (which the check may create, empty).
  static bool isCoreMLCodecAvailable();
  // Every tensor of the folder's ".safetensors" files (exact, lower-case extension), mapped in
  // place; a name in two files keeps the later file's (files in name order). Throws
  // Qwen3TTSDownloadError(noWeightsFound) without any, ml::SafetensorsError for a bad file.
  static std::map<std::string, ml::TensorView> loadSafetensorsWeights(const QString& folder);

  static constexpr const char* kCoreMLRepoID = "morvane/Qwen3-TTS-12Hz-1.7B-CustomVoice-CoreML";
  static constexpr const char* kDecoderPackage = "Qwen3TTSDecoder.mlpackage";
  static constexpr const char* kEncoderPackage = "Qwen3TTSEncoder.mlpackage";
  static constexpr const char* kSpeakerEncoderPackage = "Qwen3TTSSpeakerEncoder.mlpackage";
};

}  // namespace parlwise
