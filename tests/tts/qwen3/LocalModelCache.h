#pragma once
// A synthesis cache root holding everything the local engine loads, in tiny form: seeded
// talkers (zero codec head) with the real Qwen3 vocabulary for the given sizes, a codec folder
// with a weights file, and the tiny codec packages in the root's "coreml" folder.
#include <QFile>

#include <gtest/gtest.h>

#include "TalkerCheckpoints.h"
#include "TestSupport.h"
#include "TinyCodecPackages.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::test {

// Call with QWEN3_TTS_CACHE_DIR pointing at `root`.
// Each size with the generator's extra options for its talker.
inline void populateLocalModelCache(const QString& root,
                                    const std::vector<std::pair<Qwen3TTSModelSize, QStringList>>& sizes) {
  const QString tokenizer = root + "/tokenizer";
  QByteArray output;
  ASSERT_EQ(runCommand("/usr/bin/python3",
                       {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py",
                        qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE"), tokenizer},
                       &output, 120000),
            0)
      << output.toStdString();
  for (const auto& [size, options] : sizes) {
    const QString talker = Qwen3TTSModelCache::localRepoDirectory(qwen3_tts_model_size::repoID(size));
    runReference("qwen3_tts_talker.py",
                 QStringList{"make", "--out", talker, "--zero-codec-head", "--tokenizer-dir", tokenizer} + options);
  }
  QFile weights(Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID) + "/model.safetensors");
  ASSERT_TRUE(weights.open(QIODevice::WriteOnly));
  weights.write(QByteArray("\x02\0\0\0\0\0\0\0{}", 10));
  weights.close();
  writeTinyCodecPackages(Qwen3TTSModelCache::coreMLPackagesDirectory());
}

}  // namespace parlwise::test
