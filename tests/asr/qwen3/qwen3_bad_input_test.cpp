// Broken checkpoints fail the load with a typed error that names what is wrong; odd
// recordings give a result without a crash.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>

#include "Qwen3Checkpoints.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/Qwen3AudioEncoder.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "ml/WeightStore.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

std::string loadError(const QString& model, const char* repoID = "test/Qwen3-ASR-tiny-4bit") {
  try {
    Qwen3ASRPipeline::loadFromFolder(model.toStdString(), repoID);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

void rewriteConfig(const QString& model, const std::function<void(QJsonObject&)>& edit) {
  QFile f(model + "/config.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
  f.close();
  edit(o);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QJsonDocument(o).toJson());
}

}  // namespace

TEST(Qwen3BadCheckpoint, TruncatedShardMissingShardUnknownWidthAndMissingTensor) {
  QTemporaryDir dir;
  const QString sharded = makeTinyCheckpoint(dir, "sharded", {"--bits", "4", "--shards", "2"});
  const QStringList shards = QDir(sharded).entryList({"*.safetensors"}, QDir::Files, QDir::Name);
  ASSERT_EQ(shards.size(), 2);

  {  // Cut the second shard short.
    QFile f(sharded + "/" + shards[1]);
    ASSERT_TRUE(f.resize(f.size() - 64));
    const std::string e = loadError(sharded);
    EXPECT_NE(e.find(shards[1].toStdString()), std::string::npos) << e;
    EXPECT_NE(e.find("tensor"), std::string::npos) << e;
  }
  {  // Remove it: the index still names it.
    QFile::remove(sharded + "/" + shards[1]);
    EXPECT_FALSE(safetensorsWeightsComplete(sharded));
    const std::string e = loadError(sharded);
    EXPECT_NE(e.find("Shard " + shards[1].toStdString()), std::string::npos) << e;
  }

  const QString sevenBit = makeTinyCheckpoint(dir, "seven", {"--bits", "4"});
  rewriteConfig(sevenBit, [](QJsonObject& o) {
    for (const char* key : {"quantization", "quantization_config"}) {
      QJsonObject q = o[key].toObject();
      q["bits"] = 7;
      o[key] = q;
    }
  });
  EXPECT_NE(loadError(sevenBit).find("Unsupported quantization width of 7 bits"), std::string::npos) << loadError(sevenBit);

  const QString lacking = makeTinyCheckpoint(dir, "lacking", {"--bits", "16"});
  QProcess p;
  p.start("/usr/bin/python3", {"-c",
                               "import sys; sys.path.insert(0, sys.argv[1]); import safetensors_np as st; "
                               "t = st.load_file(sys.argv[2] + '/model.safetensors'); "
                               "del t['model.layers.1.mlp.up_proj.weight']; del t['audio_tower.ln_post.bias']; "
                               "st.save_file(t, sys.argv[2] + '/model.safetensors')",
                               referenceScript(""), lacking});
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  try {
    Qwen3ASRPipeline::loadFromFolder(lacking.toStdString(), "test/Qwen3-ASR-tiny-bf16");
    ADD_FAILURE() << "loaded without its tensors";
  } catch (const ml::ModelWeightsError& e) {
    EXPECT_EQ(e.code(), ml::ModelWeightsErrorCode::missingTensors);
    EXPECT_NE(std::string(e.what()).find("audio_tower.ln_post.bias"), std::string::npos) << e.what();
  }
}

TEST(Qwen3BadRecording, EmptyShortAndLongRecordings) {
  QTemporaryDir dir;
  const QString model = makeTinyCheckpoint(dir, "model", {"--bits", "8"});
  const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), "test/Qwen3-ASR-tiny-8bit");

  EXPECT_EQ(pipeline->transcribe({}, "English"), QString());
  EXPECT_TRUE(pipeline->lastTokens().empty());

  Qwen3ASRPipeline::Trace shortTrace;
  pipeline->transcribe(testSignal(0.1), "English", {}, shortTrace);
  EXPECT_EQ(shortTrace.melFrames, 10);
  EXPECT_EQ(shortTrace.audioTokens, 2);
  EXPECT_GE(shortTrace.generatedIds.size(), 1u);
  EXPECT_LE(int64_t(shortTrace.generatedIds.size()), qwen3::maxGeneratedTokens(10));

  Qwen3ASRPipeline::Trace longTrace;
  pipeline->transcribe(testSignal(120.0), "English", {}, longTrace);
  EXPECT_EQ(longTrace.melFrames, 12000);
  EXPECT_EQ(longTrace.audioTokens, audioEncoderOutputLength(12000, 50));
  EXPECT_LE(int64_t(longTrace.generatedIds.size()), qwen3::maxGeneratedTokens(12000));

  // The graphs kept for the long recording do not disturb a short one after it.
  Qwen3ASRPipeline::Trace again;
  pipeline->transcribe(testSignal(0.1), "English", {}, again);
  EXPECT_EQ(again.generatedIds, shortTrace.generatedIds);
}
