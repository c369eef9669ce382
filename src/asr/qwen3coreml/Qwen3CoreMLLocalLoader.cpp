/*
 * Finds, compiles and loads the two Core ML packages of a chosen model size. modelDirectory maps
 * the size to a folder under the user's caches. loadModels checks that this folder exists,
 * compiles each package through compileIfNeeded when no compiled copy sits beside it, and loads
 * the encoder and then the step decoder with all compute units, reporting progress between the
 * steps.
 */
#include "asr/qwen3coreml/Qwen3CoreMLLocalLoader.h"

#include <QDir>
#include <QFileInfo>

#include "asr/coreml/CoreMLCompileCache.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/coreml/CoreMLError.h"

PARLWISE_DEFINE_LOG(lcQwen3CoreMLLoader, "Qwen3CoreMLLoader")

namespace parlwise {

QString qwen3CoreMLSizeText(Qwen3CoreMLModelSize size) {
  return size == Qwen3CoreMLModelSize::small06b ? QStringLiteral("0.6b") : QStringLiteral("1.7b");
}

// The inverse of qwen3CoreMLSizeText: only an exact "0.6b" or "1.7b" gives a size, and anything
// else gives none.
std::optional<Qwen3CoreMLModelSize> qwen3CoreMLSizeFromText(const QString& text) {
  for (auto size : {Qwen3CoreMLModelSize::small06b, Qwen3CoreMLModelSize::large17b})
    if (qwen3CoreMLSizeText(size) == text) return size;
  return std::nullopt;
}

namespace Qwen3CoreMLLocalLoader {

namespace {

QString cacheDirectoryNotFound(const QString& path) {
  return "CoreML cache directory not found: " + path + ". " +
         QStringLiteral("scripts/qwen3-asr-coreml/ で .mlpackage を生成し、シンボリックリンクを作成してください。");
}

}  // namespace

QString modelDirectory(Qwen3CoreMLModelSize size) {
  const QString root = paths::caches();
  // With no caches root there is no folder to name, so the message names the home path instead.
  if (root.isEmpty()) throw CoreMLLoaderError(CoreMLLoaderErrorCode::cacheDirectoryNotFound, cacheDirectoryNotFound(QDir::homePath()));
  return root + "/qwen3-asr-parlwise/" + qwen3CoreMLSizeText(size) + "-int8";
}

QString compileIfNeeded(const QString& packagePath) {
  return compiledModelBeside(packagePath, lcQwen3CoreMLLoader(), "(initial: ~30s for INT8 decoder)");
}

Models loadModels(Qwen3CoreMLModelSize size, const Progress& progress) {
  // Progress is optional; without a callback the reports are skipped.
  auto report = [&](const char* message, double fraction) {
    if (progress) progress(QString::fromUtf8(message), fraction);
  };
  const QString folder = modelDirectory(size);
  // A missing folder fails here, before any compilation, with the same error code as a missing
  // caches root.
  if (!QFileInfo::exists(folder)) throw CoreMLLoaderError(CoreMLLoaderErrorCode::cacheDirectoryNotFound, cacheDirectoryNotFound(folder));
  coreml::ModelConfiguration configuration;
  configuration.computeUnits = coreml::ComputeUnits::all;
  Models models;
  // The fractions rise through 0.05, 0.3, 0.45, 0.85 and 1.0, with each compilation, which can be
  // slow the first time, falling between two reports.
  report("Compiling encoder...", 0.05);
  const QString encoder = compileIfNeeded(folder + "/encoder.mlpackage");
  report("Loading encoder...", 0.3);
  models.encoder = coreml::Model::load(encoder.toStdString(), configuration);
  qCInfo(lcQwen3CoreMLLoader, "Loaded CoreML Encoder for %s", qPrintable(qwen3CoreMLSizeText(size)));
  report("Compiling decoder...", 0.45);
  const QString decoder = compileIfNeeded(folder + "/decoder_step.mlpackage");
  report("Loading decoder...", 0.85);
  models.decoderStep = coreml::Model::load(decoder.toStdString(), configuration);
  qCInfo(lcQwen3CoreMLLoader, "Loaded CoreML Decoder Step for %s", qPrintable(qwen3CoreMLSizeText(size)));
  report("Ready", 1.0);
  return models;
}

}  // namespace Qwen3CoreMLLocalLoader

}  // namespace parlwise
