// Compiling the fixture packages gives models that compute what the shipped compiled
// folders compute; broken packages fail with a typed error.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "ModelFolder.h"
#include "VadHarness.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/ModelCompiler.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/MilWriter.h"
#include "platform/coreml/package/SpecificationWriter.h"

namespace parlwise::coreml::test {
namespace {

// Each case compiles a fixture package, checks that the output folder takes the shipped compiled
// folder's name, compares input names and shapes in order, then runs both models over the same
// recording and requires equal per-frame probabilities.
TEST(ModelCompiler, CompiledPackagesMatchTheShippedCompiledModels) {
  struct Case {
    const char* package;
    const char* compiled;
    // Samples per VAD frame: at 16 kHz, 4096 samples is 256 ms, matching the first package's name,
    // and 512 is 32 ms.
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
    // ASSERT rather than EXPECT, so the loop below, bounded by the shipped count, never indexes
    // past the compiled model's descriptions.
    ASSERT_EQ(compiled->inputDescriptions().size(), shipped->inputDescriptions().size());
    for (size_t i = 0; i < shipped->inputDescriptions().size(); ++i) {
      EXPECT_EQ(compiled->inputDescriptions()[i].name, shipped->inputDescriptions()[i].name);
      EXPECT_EQ(compiled->inputDescriptions()[i].shape, shipped->inputDescriptions()[i].shape);
    }
    // EXPECT_EQ on float vectors demands identical values for every frame, and runVad feeds each
    // frame's new hidden and cell state into the next, so a difference in any step shows in all
    // later frames.
    EXPECT_EQ(runVad(*compiled, samples, c.frame), runVad(*shipped, samples, c.frame));
    // The compiled folder is removed through the parent of the returned path, so repeated runs
    // leave nothing behind.
    QDir(QFileInfo(QString::fromStdString(out)).path()).removeRecursively();
  }
}

// A copy of a package with its specification cut short, or its manifest missing.
TEST(ModelCompiler, BrokenPackagesFailWithTypedErrors) {
  const QString source = parlwise::test::fixture("coreml/silero-vad-unified-v6.0.0.mlpackage");
  // First pass keeps the manifest, so the truncated specification must be reported as corrupt;
  // second pass drops it, so the message must name Manifest.json; both need invalidPackage.
  for (const bool dropManifest : {false, true}) {
    QTemporaryDir dir;
    const QString pkg = dir.path() + "/broken.mlpackage";
    QDir().mkpath(pkg + "/Data/com.apple.CoreML");
    if (!dropManifest) QFile::copy(source + "/Manifest.json", pkg + "/Manifest.json");
    QFile spec(source + "/Data/com.apple.CoreML/model.mlmodel");
    ASSERT_TRUE(spec.open(QIODevice::ReadOnly));
    QFile cut(pkg + "/Data/com.apple.CoreML/model.mlmodel");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    // Only the first half of the specification's bytes is written, e.g. 1000 bytes become 500.
    cut.write(spec.read(spec.size() / 2));
    cut.close();
    try {
      compileModel(pkg.toStdString());
      // Reached only when compileModel returns; an exception other than CoreMLError escapes the
      // try and fails the test.
      ADD_FAILURE() << "compiled";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), CoreMLErrorCode::invalidPackage) << e.what();
      EXPECT_NE(std::string(e.what()).find(dropManifest ? "Manifest.json" : "corrupt"), std::string::npos) << e.what();
    }
  }
}

package::Specification readPackageSpecification(const QString& package) {
  const std::string bytes = readText(package + "/Data/com.apple.CoreML/model.mlmodel");
  return package::readSpecification(bytes);
}

std::vector<uint8_t> fileBytes(const QString& path) {
  const std::string b = readText(path);
  return {b.begin(), b.end()};
}

// A package written from the fixture's specification (weights and all) compiles to a model
// that computes what the fixture's own compiled model computes.
TEST(PackageWriter, RewrittenPackagesComputeTheSame) {
  const QString source = parlwise::test::fixture("coreml/silero-vad-unified-v6.0.0.mlpackage");
  // Round trip: specification to bytes and back, with programs compared through their written text
  // rather than field by field.
  const package::Specification spec = readPackageSpecification(source);
  const std::string bytes = package::writeSpecification(spec);
  const package::Specification reread = package::readSpecification(bytes);
  EXPECT_EQ(mil::writeProgram(reread.program), mil::writeProgram(spec.program));
  EXPECT_EQ(reread.inputNames, spec.inputNames);
  EXPECT_EQ(reread.outputNames, spec.outputNames);

  QTemporaryDir dir;
  const QString pkg = dir.path() + "/rewritten.mlpackage";
  // Weight files are keyed by bare file name, as found in the fixture's weights folder, and handed
  // to writePackage with the specification.
  std::map<std::string, std::vector<uint8_t>> weights;
  for (const QString& name : QDir(source + "/Data/com.apple.CoreML/weights").entryList(QDir::Files))
    weights[name.toStdString()] = fileBytes(source + "/Data/com.apple.CoreML/weights/" + name);
  package::writePackage(pkg.toStdString(), spec, weights);
  const std::string out = compileModel(pkg.toStdString());
  auto rewritten = Model::load(out);
  auto shipped = Model::load(modelPath("silero-vad-unified-v6.0.0.mlmodelc"));
  const auto samples = readWav(parlwise::test::fixture("speech-jfk/speech_16k.wav"));
  // The rewritten package, once compiled, must give per-frame probabilities equal to the fixture's
  // shipped compiled model over 512-sample frames.
  EXPECT_EQ(runVad(*rewritten, samples, 512), runVad(*shipped, samples, 512));
  QDir(QFileInfo(QString::fromStdString(out)).path()).removeRecursively();
}

// Ranged and enumerated input sizes travel through the package and bound predictions.
TEST(PackageWriter, InputShapeBoundsAreCheckedAtPrediction) {
  package::Specification spec;
  // A program with a flexible second dimension computing y = 2x, so any accepted width gives a
  // checkable result.
  spec.program = mil::parseProgram(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> x) {
            tensor<fp32, [1, ?]> y = mul(x = x, y = fp32(2));
        } -> (y);
})");
  struct Case {
    const char* label;
    mil::ShapeBounds bounds;
    std::vector<int64_t> accepted, refused;
  };
  // Ranges hold a min and max per dimension, with -1 as no upper limit; enumerated lists whole
  // shapes. So [2, 8] accepts 2, 5, 8 and refuses 1 and 9, while shapes [1, 2] and [1, 6] refuse
  // widths 4 and 7.
  for (const Case& c : {Case{"ranged", {{{1, 1}, {2, 8}}, {}}, {2, 5, 8}, {1, 9}},
                        Case{"unbounded above", {{{1, 1}, {3, -1}}, {}}, {3, 400}, {2}},
                        Case{"enumerated", {{}, {{1, 2}, {1, 6}}}, {2, 6}, {4, 7}}}) {
    SCOPED_TRACE(c.label);
    // The same specification is reused, so each case replaces the bounds of x rather than adding
    // to them.
    spec.inputBounds = {{"x", c.bounds}};
    QTemporaryDir dir;
    const QString pkg = dir.path() + "/bounded.mlpackage";
    package::writePackage(pkg.toStdString(), spec);
    const std::string out = compileModel(pkg.toStdString());
    auto model = Model::load(out);
    // The bounds must survive writing, compiling and loading unchanged into the model's input
    // description.
    const mil::ShapeBounds& described = model->inputDescriptions().front().bounds;
    EXPECT_EQ(described.ranges, c.bounds.ranges);
    EXPECT_EQ(described.enumerated, c.bounds.enumerated);
    for (int64_t n : c.accepted) {
      MultiArray x({1, n}, MultiArrayDataType::Float32);
      // Only the last element is checked: 1.5 times 2 gives 3.0 at index n - 1, showing the whole
      // width was computed.
      x.setFloat(n - 1, 1.5f);
      EXPECT_FLOAT_EQ(model->prediction({{"x", x}}).multiArray("y")->floatAt(n - 1), 3.0f) << n;
    }
    for (int64_t n : c.refused) {
      try {
        model->prediction({{"x", MultiArray({1, n}, MultiArrayDataType::Float32)}});
        ADD_FAILURE() << "accepted width " << n;
      } catch (const CoreMLError& e) {
        EXPECT_EQ(e.code(), CoreMLErrorCode::shapeMismatch) << e.what();
        // A refused width must fail as shapeMismatch, with a message containing "accepts".
        EXPECT_NE(std::string(e.what()).find("accepts"), std::string::npos) << e.what();
      }
    }
    QDir(QFileInfo(QString::fromStdString(out)).path()).removeRecursively();
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
