/*
 * Builds every resource path from one base directory and checks that the required files exist
 * before a load. validate collects every missing name rather than stopping at the first, and the
 * error keeps them as a list. The standard locator and its directory are created once, on first
 * use.
 */
#include "gemma4/Gemma4ResourceLocator.h"

#include <QFileInfo>

#include "foundation/Paths.h"

namespace parlwise::gemma4 {

Gemma4ResourceError Gemma4ResourceError::missingFiles(const QString& baseDir, const QStringList& names) {
  return {"Gemma4ResourceLocator: missing files in " + baseDir + ": " + names.join(", "), names};
}

const QString& Gemma4ResourceLocator::defaultBaseDir() {
  static const QString dir = paths::caches() + "/com.parlwise.app/gemma4-e4b";
  return dir;
}

const Gemma4ResourceLocator& Gemma4ResourceLocator::standard() {
  static const Gemma4ResourceLocator locator(defaultBaseDir());
  return locator;
}

QStringList Gemma4ResourceLocator::requiredPaths() const {
  const QString embeddings = embeddingsDir() + "/", tokenizer = tokenizerDir() + "/";
  return {decoderPackagePath(),
          manifestPath(),
          embeddings + "embed_tokens.bin",
          embeddings + "embed_tokens_per_layer.bin",
          embeddings + "per_layer_model_projection.bin",
          embeddings + "per_layer_projection_norm.bin",
          configPath(),
          tokenizer + "tokenizer.json",
          tokenizer + "tokenizer_config.json"};
}

void Gemma4ResourceLocator::validate() const {
  QStringList missing;
  for (const QString& path : requiredPaths())
    if (!QFileInfo::exists(path)) missing << QFileInfo(path).fileName();
  if (!missing.isEmpty()) throw Gemma4ResourceError::missingFiles(baseDir_, missing);
}

}  // namespace parlwise::gemma4
