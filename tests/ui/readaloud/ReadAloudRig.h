#pragma once
// The shared read-aloud service over the scripted engines of the read-aloud tests, whose model
// hub here writes a complete checkpoint into the synthesis model cache; the real playback on the
// rigs' sound server and a real settings store in a temporary folder.
#include <QTemporaryDir>

#include "ScriptedTTSEngines.h"
#include "TestSupport.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::test {

struct ReadAloudRig {
  QTemporaryDir dir;
  QByteArray savedCacheRoot = qgetenv("QWEN3_TTS_CACHE_DIR");
  UserDefaultsStore defaults{dir.filePath("defaults.json")};
  TTSPlayback playback{defaults};
  ScriptedTTSEngines scripted;
  std::unique_ptr<TTSReadAloudService> service;

  ReadAloudRig() {
    qputenv("QWEN3_TTS_CACHE_DIR", dir.filePath("qwen3-tts").toLocal8Bit());
    ReadAloudEngines engines = scripted.engines();
    engines.localRepoDirectory = [](const QString& repo) { return Qwen3TTSModelCache::localRepoDirectory(repo); };
    engines.downloadRepository = [hub = engines.downloadRepository](
                                     QString repo, QStringList patterns, QString folder,
                                     ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
      auto download = hub(repo, patterns, folder, std::move(progress));
      co_await std::move(download);
      writeCheckpointStub(folder, 4096);
    };
    service = std::make_unique<TTSReadAloudService>(std::move(engines), playback, defaults);
  }
  ~ReadAloudRig() {
    service.reset();
    if (savedCacheRoot.isNull()) {
      qunsetenv("QWEN3_TTS_CACHE_DIR");
    } else {
      qputenv("QWEN3_TTS_CACHE_DIR", savedCacheRoot);
    }
  }
  ScriptedLocalEngine* engine() const { return scripted.localEngines.empty() ? nullptr : scripted.localEngines.back(); }
};

}  // namespace parlwise::test
