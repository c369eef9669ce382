// Finding the codec's packages on disk and compiling each once into a copy beside it.
#include <QDir>
#include <QFileInfo>

#include "foundation/Log.h"
#include "platform/coreml/ModelCompiler.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSCodecLog.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {

// The repository folder is only a candidate: when its lookup throws a download error, the cache
// folder takes its place. The cache folder is then searched twice, which changes nothing.
QString Qwen3TTSAudioTokenizer::locatePackage(const QString& name, const QString& weightsDir) {
  QString repoFolder;
  try {
    repoFolder = Qwen3TTSModelCache::localRepoDirectory(QString::fromLatin1(Qwen3TTSModelCache::kCoreMLRepoID));
  } catch (const Qwen3TTSDownloadError&) {
    repoFolder = Qwen3TTSModelCache::coreMLPackagesDirectory();
  }
  // The search order sets priority, so a package in weightsDir wins over the repository copy, and
  // the repository copy wins over the cache copy.
  for (const QString& folder : {weightsDir, repoFolder, Qwen3TTSModelCache::coreMLPackagesDirectory()}) {
    const QString candidate = QDir(folder).filePath(name);
    if (QFileInfo::exists(candidate)) return candidate;
  }
  throw TTSError::engineUnavailable(name + QStringLiteral(" not found. Download will be attempted from HuggingFace at next engine load."));
}

QString Qwen3TTSAudioTokenizer::compiledModelPath(const QString& packagePath) {
  if (QFileInfo(packagePath).suffix() == QLatin1String("mlmodelc")) return packagePath;
  const QString compiled = QString::fromStdString(coreml::compiledPathBeside(packagePath.toStdString()));
  const QString compiledName = QFileInfo(compiled).fileName();
  const QFileInfo existing(compiled);
  // QFileInfo::exists follows symlinks, so a link whose target is gone would read as missing;
  // isSymLink makes it count as cached instead of being recompiled over.
  if (existing.exists() || existing.isSymLink()) {
    qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Tokenizer] cached compiled model: %s", qPrintable(compiledName));
    return compiled;
  }
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Tokenizer] compiling %s (may take ~30s)…", qPrintable(QFileInfo(packagePath).fileName()));
  // The returned path is the one worked out before compiling, so compileBeside must leave its
  // output exactly where compiledPathBeside says.
  coreml::compileBeside(packagePath.toStdString());
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Tokenizer] compiled and cached: %s", qPrintable(compiledName));
  return compiled;
}

}  // namespace parlwise
