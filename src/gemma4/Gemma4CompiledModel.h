#pragma once
// A Core ML model of the resource folder, loaded as it is when compiled (".mlmodelc") and
// compiled afresh otherwise; the compiled copy lives as long as the model.
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "platform/coreml/Model.h"

namespace parlwise::gemma4 {

struct Gemma4CompiledModel {
  // Throws CoreMLError as the runtime reports it.
  static Gemma4CompiledModel load(const QString& path, coreml::ComputeUnits units);

  std::unique_ptr<QTemporaryDir> compiledCopy;  // absent for an already compiled model
  std::unique_ptr<coreml::Model> model;
};

}  // namespace parlwise::gemma4
