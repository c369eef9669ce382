/*
 * Resolves a model package path through symbolic links, returns the compiled folder that
 * coreml::compiledPathBeside names next to it when that folder exists, and otherwise compiles the
 * package there first, logging which of the two paths was taken.
 */
#include "asr/coreml/CoreMLCompileCache.h"

#include <QFileInfo>

#include "platform/coreml/ModelCompiler.h"

namespace parlwise {

QString compiledModelBeside(const QString& packagePath, const QLoggingCategory& category, const char* compileNote) {
  const QFileInfo given(packagePath);
  // Links resolved; a dangling link resolves to its (missing) target.
  const QString resolved = given.exists()      ? given.canonicalFilePath()
                           : given.isSymLink() ? QFileInfo(given.symLinkTarget()).absoluteFilePath()
                                               : given.absoluteFilePath();
  const QFileInfo package(resolved);
  // Checked after resolution, so a dangling link fails here and the message names its missing
  // target.
  if (!package.exists()) throw CoreMLLoaderError(CoreMLLoaderErrorCode::mlpackageNotFound, ".mlpackage not found: " + resolved);
  const QString compiled = QString::fromStdString(coreml::compiledPathBeside(resolved.toStdString()));
  const QString name = QFileInfo(compiled).fileName();
  // Only existence is tested, so a folder already here is reused whatever it holds.
  if (QFileInfo::exists(compiled)) {
    qCInfo(category, "Using cached compiled model: %s", qPrintable(name));
    return compiled;
  }
  qCInfo(category, "Compiling %s... %s", qPrintable(package.fileName()), compileNote);
  coreml::compileBeside(resolved.toStdString());
  qCInfo(category, "Compiled and cached: %s", qPrintable(name));
  return compiled;
}

}  // namespace parlwise
