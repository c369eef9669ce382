/*
 * Loads a Core ML model for the chosen compute units, compiling it into a temporary folder first
 * unless the path is already compiled.
 */
#include "gemma4/Gemma4CompiledModel.h"

#include <QFileInfo>

#include "ml/Threads.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/ModelCompiler.h"

namespace parlwise::gemma4 {

Gemma4CompiledModel Gemma4CompiledModel::load(const QString& path, coreml::ComputeUnits units) {
  Gemma4CompiledModel result;
  std::string compiled = path.toStdString();
  // The suffix is the only test: any other extension, or none, is compiled.
  if (QFileInfo(path).suffix() != QLatin1String("mlmodelc")) {
    result.compiledCopy = std::make_unique<QTemporaryDir>();
    if (!result.compiledCopy->isValid())
      throw coreml::CoreMLError(coreml::CoreMLErrorCode::io, "cannot create a temporary folder for the compiled model");
    // The compiled path, built into the temporary folder, replaces the source path for loading.
    compiled = coreml::compileModel(path.toStdString(), result.compiledCopy->path().toStdString());
  }
  coreml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.threads = ml::computeThreads();
  result.model = coreml::Model::load(compiled, configuration);
  return result;
}

}  // namespace parlwise::gemma4
