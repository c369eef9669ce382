/*
 * Makes sure the talker repository, the codec repository and the codec's model packages are on
 * disk, downloading each missing one from the model hub in that order. Every download goes through
 * fetch, which maps the downloader's fraction onto a slice of the overall progress. fetch also
 * turns any failure other than cancellation into a failedToDownload error that carries the
 * repository id. The talker and codec are checked before either is downloaded. The packages are
 * checked only after both have finished. The folders returned are the ones resolved at the start.
 */
#include "tts/qwen3/Qwen3TTSModelFiles.h"

#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"
#include "tts/qwen3/Qwen3TTSLog.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::qwen3_tts_model_files {

namespace {

using Progress = std::function<void(const QString&, double)>;

// One repository into its folder, its fraction mapped onto [base, base + span].
QCoro::Task<> fetch(QString repoID, QStringList patterns, QString folder, QString message, double base, double span,
                    Progress progress) {
  // Reports the slice's start before the downloader sends its first fraction.
  if (progress) progress(message, base);
  try {
    auto download = ParallelHubDownloader::download(repoID, "main", patterns, std::nullopt, folder,
                                                    [=](double f, std::optional<double>) {
                                                      // The talker slice has base 0.02 and span 0.48, so
                                                      // at f = 0.5 it reports 0.02 + 0.48 × 0.5 = 0.26.
                                                      if (progress) progress(message, base + span * f);
                                                    });
    co_await std::move(download);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    // A hub error contributes its own description. Any other exception contributes its what()
    // text, read as UTF-8.
    const auto* hub = dynamic_cast<const HubDownloadError*>(&e);
    throw Qwen3TTSDownloadError::failedToDownload(repoID + ": " + (hub ? hub->description() : QString::fromUtf8(e.what())));
  }
}

}  // namespace

// Configuration, the weights and their index, and the text tokenizer's files.
const QStringList& talkerPatterns() {
  static const QStringList p{"config.json",           "*.safetensors", "model.safetensors.index.json",
                             "tokenizer_config.json", "tokenizer.json", "vocab.json",
                             "merges.txt",            "added_tokens.json", "special_tokens_map.json",
                             "generation_config.json"};
  return p;
}

const QStringList& codecPatterns() {
  // The codec takes its weights and every JSON file in the repository.
  static const QStringList p{"config.json", "*.safetensors", "*.json"};
  return p;
}

// Every file under each of the three package folders. These are the same packages whose manifests
// the cache checks.
const QStringList& packagePatterns() {
  static const QStringList p{"Qwen3TTSDecoder.mlpackage/**", "Qwen3TTSEncoder.mlpackage/**",
                             "Qwen3TTSSpeakerEncoder.mlpackage/**"};
  return p;
}

// Resolving both folders may throw folderNotCreated before anything is downloaded. The slices are:
// talker 0.02 to 0.50, codec 0.50 to 0.75, packages 0.75 to 0.80.
QCoro::Task<Folders> ensure(Qwen3TTSModelSize size, Progress progress) {
  const QString talkerRepo = qwen3_tts_model_size::repoID(size);
  Folders folders{Qwen3TTSModelCache::localRepoDirectory(talkerRepo),
                  Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID)};
  const bool talkerPresent = Qwen3TTSModelCache::isTalkerDownloaded(folders.lm);
  const bool codecPresent = Qwen3TTSModelCache::isCodecDownloaded(folders.codec);

  if (talkerPresent) {
    qCInfo(lcQwen3TTSPipeline).noquote() << "LM cache hit: " + talkerRepo;
  } else {
    auto t = fetch(talkerRepo, talkerPatterns(), folders.lm, "Downloading LM…", 0.02, 0.48, progress);
    co_await std::move(t);
  }
  if (codecPresent) {
    qCInfo(lcQwen3TTSPipeline).noquote() << "Tokenizer cache hit";
  } else {
    auto t = fetch(kQwen3TTSCodecRepoID, codecPatterns(), folders.codec, "Downloading Tokenizer…", 0.5, 0.25, progress);
    co_await std::move(t);
  }
  // Checked after the other downloads, so a cancelled or failed earlier download never reaches the
  // packages.
  if (Qwen3TTSModelCache::isCoreMLCodecAvailable()) {
    qCInfo(lcQwen3TTSPipeline).noquote() << "CoreML mlpackages cache hit";
  } else {
    if (progress) progress("Downloading CoreML packages…", 0.75);
    // The package folder is resolved only when the packages are missing, because resolving it may
    // create it.
    const QString packages = Qwen3TTSModelCache::localRepoDirectory(Qwen3TTSModelCache::kCoreMLRepoID);
    auto t = fetch(Qwen3TTSModelCache::kCoreMLRepoID, packagePatterns(), packages, "Downloading CoreML packages…", 0.75,
                   0.05, progress);
    co_await std::move(t);
  }
  co_return folders;
}

}  // namespace parlwise::qwen3_tts_model_files
