#pragma once
// The on-disk side of the Core ML Qwen3-ASR model: the hand-placed size folder in the user's
// caches, each package compiled once into a compiled folder beside the resolved package, and
// both models loaded. Blocking: callers run it off the main thread.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "asr/qwen3coreml/Qwen3CoreMLModelSize.h"
#include "asr/coreml/CoreMLCompileCache.h"
#include "platform/coreml/Model.h"

namespace parlwise {

// "0.6b" / "1.7b" and back (none for any other text).
QString qwen3CoreMLSizeText(Qwen3CoreMLModelSize size);
std::optional<Qwen3CoreMLModelSize> qwen3CoreMLSizeFromText(const QString& text);

namespace Qwen3CoreMLLocalLoader {

using Progress = std::function<void(const QString& message, double fraction)>;

// <caches>/qwen3-asr-parlwise/<0.6b-int8 | 1.7b-int8>; neither created nor tested.
QString modelDirectory(Qwen3CoreMLModelSize size);

// The compiled folder beside the resolved package, compiled first when it does not exist.
// Throws CoreMLLoaderError, or the compiler's coreml::CoreMLError.
QString compileIfNeeded(const QString& packagePath);

struct Models {
  std::unique_ptr<coreml::Model> encoder, decoderStep;
};
Models loadModels(Qwen3CoreMLModelSize size, const Progress& progress = {});

}  // namespace Qwen3CoreMLLocalLoader

}  // namespace parlwise
