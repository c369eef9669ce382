// Compiling the fixture packages gives models that compute what the shipped compiled
// folders compute; broken packages fail with a typed error.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "VadHarness.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/ModelCompiler.h"

namespace parlwise::coreml::test {
namespace {

TEST(ModelCompiler, CompiledPackagesMatchTheShippedCompiledModels) {
  struct Case {
    const char* package;
    const char* compiled;
    size_t frame;
  };
  const auto samples = readWav(parlwise::test::fixture("speech-jfk/speech_16k.wav"));
  for (const Case& c : {Case{"silero-vad-unified-256ms-v6.0.0.mlpackage", "silero-vad-unified-256ms-v6.0.0.mlmodelc", 4096},
                        Case{"silero-vad-unified-v6.0.0.mlpackage", "silero-vad-unified-v6.0.0.mlmodelc", 512}}) {
    SCOPED_TRACE(c.package);
    const std::string out = compileModel(modelPath(c.package));
    EXPECT_EQ(QFileInfo(QString::fromStdString(out)).fileName().toStdString(), c.compiled);
    auto compiled = Model::load(out);
    auto shipped = Model::load(modelPath(c.compiled));
    ASSERT_EQ(compiled->inputDescriptions().size(), shipped->inputDescriptions().size());
    for (size_t i = 0; i < shipped->inputDescriptions().size(); ++i) {
      EXPECT_EQ(compiled->inputDescriptions()[i].name, shipped->inputDescriptions()[i].name);
      EXPECT_EQ(compiled->inputDescriptions()[i].shape, shipped->inputDescriptions()[i].shape);
    }
    EXPECT_EQ(runVad(*compiled, samples, c.frame), runVad(*shipped, samples, c.frame));
    QDir(QFileInfo(QString::fromStdString(out)).path()).removeRecursively();
  }
}

// A copy of a package with its specification cut short, or its manifest missing.
TEST(ModelCompiler, BrokenPackagesFailWithTypedErrors) {
  const QString source = parlwise::test::fixture("coreml/silero-vad-unified-v6.0.0.mlpackage");
  for (const bool dropManifest : {false, true}) {
    QTemporaryDir dir;
    const QString pkg = dir.path() + "/broken.mlpackage";
    QDir().mkpath(pkg + "/Data/com.apple.CoreML");
    if (!dropManifest) QFile::copy(source + "/Manifest.json", pkg + "/Manifest.json");
    QFile spec(source + "/Data/com.apple.CoreML/model.mlmodel");
    ASSERT_TRUE(spec.open(QIODevice::ReadOnly));
    QFile cut(pkg + "/Data/com.apple.CoreML/model.mlmodel");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(spec.read(spec.size() / 2));
    cut.close();
    try {
      compileModel(pkg.toStdString());
      ADD_FAILURE() << "compiled";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), CoreMLErrorCode::invalidPackage) << e.what();
      EXPECT_NE(std::string(e.what()).find(dropManifest ? "Manifest.json" : "corrupt"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
