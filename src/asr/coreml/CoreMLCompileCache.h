#pragma once
// The compile cache every Core ML speech model shares: a package is compiled once into a
// compiled folder beside the (link-resolved) package, and that folder is used for as long as
// it exists. Blocking: callers run it off the main thread.
#include <QLoggingCategory>
#include <QString>

#include <utility>

#include "foundation/CodedError.h"

namespace parlwise {

enum class CoreMLLoaderErrorCode { cacheDirectoryNotFound, mlpackageNotFound };

class CoreMLLoaderError : public CodedError<CoreMLLoaderErrorCode> {
 public:
  CoreMLLoaderError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// The compiled folder beside the resolved package, compiled first when nothing is there.
// Logs "Using cached compiled model: <name>", or "Compiling <package> <compileNote>" and
// "Compiled and cached: <name>", to `category`. Throws CoreMLLoaderError(mlpackageNotFound),
// or the compiler's coreml::CoreMLError.
QString compiledModelBeside(const QString& packagePath, const QLoggingCategory& category, const char* compileNote);

}  // namespace parlwise
