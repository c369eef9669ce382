// The Core ML model loader: the hand-placed size folder, each package compiled once beside
// its resolved location and reused by existence alone, and the errors of missing pieces.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "TestSupport.h"
#include "asr/qwen3coreml/Qwen3CoreMLLocalLoader.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/package/SpecificationWriter.h"

namespace parlwise {
namespace {

// A package whose one output is its input times `factor`.
void writeScalingPackage(const QString& path, int factor) {
  // The factor is spliced into the program text as an fp32 literal, so factor 2 yields mul(x = x,
  // y = fp32(2)) and y is x doubled over both elements.
  coreml::package::Specification spec;
  spec.program = coreml::mil::parseProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
            tensor<fp32, [2]> y = mul(x = x, y = fp32()" + std::to_string(factor) + R"());
        } -> (y);
})");
  // Only the package folder is written at path; compiling it is left to the loader under test.
  coreml::package::writePackage(path.toStdString(), spec);
}

// Sets element 1 of x to 1 and returns element 1 of y, which is then the package's factor, e.g.
// 2.0 for a package written with factor 2, so the result tells which package a model came from.
float scaled(coreml::Model& model) {
  coreml::MultiArray x({2}, coreml::MultiArrayDataType::Float32);
  x.setFloat(1, 1.0f);
  return model.prediction({{"x", x}}).multiArray("y")->floatAt(1);
}

TEST(Qwen3CoreMLLocalLoader, CompilesEachPackageOnceBesideItAndReusesIt) {
  test::TemporaryHome home;
  // The folder is derived from the cache home and the size: 0.6b-int8 or 1.7b-int8 beneath
  // qwen3-asr-parlwise.
  const QString folder = Qwen3CoreMLLocalLoader::modelDirectory(Qwen3CoreMLModelSize::small06b);
  EXPECT_EQ(folder, home.cacheHome() + "/qwen3-asr-parlwise/0.6b-int8");
  EXPECT_TRUE(Qwen3CoreMLLocalLoader::modelDirectory(Qwen3CoreMLModelSize::large17b).endsWith("/qwen3-asr-parlwise/1.7b-int8"));
  // The size folder must already exist before loading, so the test creates it.
  ASSERT_TRUE(QDir().mkpath(folder));
  writeScalingPackage(folder + "/encoder.mlpackage", 2);
  // The decoder is a link to a package named otherwise, kept elsewhere.
  const QString elsewhere = home.root() + "/converted";
  QDir().mkpath(elsewhere);
  writeScalingPackage(elsewhere + "/qwen3_decoder_int8.mlpackage", 3);
  // The compiled decoder is expected beside the link's target under the target's own name,
  // qwen3_decoder_int8.mlmodelc, and never beside the link itself.
  ASSERT_TRUE(QFile::link(elsewhere + "/qwen3_decoder_int8.mlpackage", folder + "/decoder_step.mlpackage"));

  std::vector<std::pair<QString, double>> reports;
  // The callback records every progress report as a message and a fraction.
  auto models = Qwen3CoreMLLocalLoader::loadModels(Qwen3CoreMLModelSize::small06b, [&](const QString& m, double f) { reports.emplace_back(m, f); });
  // Each package is compiled and then loaded, encoder before decoder, with fractions rising to 1.0
  // at Ready.
  EXPECT_EQ(reports, (std::vector<std::pair<QString, double>>{{"Compiling encoder...", 0.05}, {"Loading encoder...", 0.3},
                                                              {"Compiling decoder...", 0.45}, {"Loading decoder...", 0.85}, {"Ready", 1.0}}));
  EXPECT_FLOAT_EQ(scaled(*models.encoder), 2.0f);
  EXPECT_FLOAT_EQ(scaled(*models.decoderStep), 3.0f);
  EXPECT_TRUE(QFileInfo(folder + "/encoder.mlmodelc/model.mil").isFile());
  EXPECT_TRUE(QFileInfo(elsewhere + "/qwen3_decoder_int8.mlmodelc/model.mil").isFile());
  EXPECT_FALSE(QFileInfo::exists(folder + "/decoder_step.mlmodelc"));
  // Exactly three entries remain: the encoder package, its compiled folder and the decoder link.
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 3) << "no temporary folder is left behind";

  // A replaced package keeps its old compiled folder in use.
  QDir(folder + "/encoder.mlpackage").removeRecursively();
  writeScalingPackage(folder + "/encoder.mlpackage", 5);
  // No progress callback is passed, so it is optional; the encoder still answers 2 because an
  // existing encoder.mlmodelc is reused whatever the package now holds.
  models = Qwen3CoreMLLocalLoader::loadModels(Qwen3CoreMLModelSize::small06b);
  EXPECT_FLOAT_EQ(scaled(*models.encoder), 2.0f);
  EXPECT_FLOAT_EQ(scaled(*models.decoderStep), 3.0f);
}

TEST(Qwen3CoreMLLocalLoader, MissingPiecesFailWithTheirTexts) {
  test::TemporaryHome home;
  // The 1.7b folder is never created here, so the first failure is the missing folder itself.
  const QString folder = Qwen3CoreMLLocalLoader::modelDirectory(Qwen3CoreMLModelSize::large17b);
  try {
    Qwen3CoreMLLocalLoader::loadModels(Qwen3CoreMLModelSize::large17b);
    ADD_FAILURE() << "loaded";
  } catch (const CoreMLLoaderError& e) {
    EXPECT_EQ(e.code(), CoreMLLoaderErrorCode::cacheDirectoryNotFound);
    // The description names the folder path and then a fixed instruction text.
    EXPECT_EQ(e.description(), "CoreML cache directory not found: " + folder +
                                   ". scripts/qwen3-asr-coreml/ で .mlpackage を生成し、シンボリックリンクを作成してください。");
  }
  // The encoder is compiled before the missing decoder is noticed, and stays compiled.
  QDir().mkpath(folder);
  writeScalingPackage(folder + "/encoder.mlpackage", 2);
  // Two passes: first no decoder entry at all, then a link whose target does not exist, added only
  // after the first pass has failed.
  for (const bool danglingLink : {false, true}) {
    SCOPED_TRACE(danglingLink ? "decoder a link to nowhere" : "decoder missing");
    // With a link present the reported path is the link's target, so the loader resolves the link
    // before reporting the package missing.
    const QString target = danglingLink ? home.root() + "/gone.mlpackage" : folder + "/decoder_step.mlpackage";
    if (danglingLink) {
      ASSERT_TRUE(QFile::link(target, folder + "/decoder_step.mlpackage"));
    }
    try {
      Qwen3CoreMLLocalLoader::loadModels(Qwen3CoreMLModelSize::large17b);
      ADD_FAILURE() << "loaded";
    } catch (const CoreMLLoaderError& e) {
      EXPECT_EQ(e.code(), CoreMLLoaderErrorCode::mlpackageNotFound);
      EXPECT_EQ(e.description(), ".mlpackage not found: " + target);
    }
    // The encoder compiled in the first pass survives both failed loads.
    EXPECT_TRUE(QFileInfo(folder + "/encoder.mlmodelc/model.mil").isFile());
  }
}

TEST(Qwen3CoreMLModelSize, RawTexts) {
  EXPECT_EQ(qwen3CoreMLSizeFromText("0.6b"), Qwen3CoreMLModelSize::small06b);
  EXPECT_EQ(qwen3CoreMLSizeFromText("1.7b"), Qwen3CoreMLModelSize::large17b);
  // Only the exact lowercase texts parse; 0.6B gives nullopt.
  EXPECT_EQ(qwen3CoreMLSizeFromText("0.6B"), std::nullopt);
  EXPECT_EQ(qwen3CoreMLHiddenSize(Qwen3CoreMLModelSize::large17b), 2048);
}

}  // namespace
}  // namespace parlwise
