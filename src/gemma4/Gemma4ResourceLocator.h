#pragma once
// The Gemma 4 resource folder a developer lays out under the caches folder, and the name and
// sub-folder of every file in it.
#include <QString>
#include <QStringList>

#include "foundation/CodedError.h"

namespace parlwise::gemma4 {

enum class Gemma4ResourceErrorCode { missingFiles };

class Gemma4ResourceError : public CodedError<Gemma4ResourceErrorCode> {
 public:
  static Gemma4ResourceError missingFiles(const QString& baseDir, const QStringList& names);
  QStringList missingNames() const { return names_; }

 private:
  Gemma4ResourceError(QString description, QStringList names)
      : CodedError(Gemma4ResourceErrorCode::missingFiles, std::move(description)), names_(std::move(names)) {}
  QStringList names_;
};

class Gemma4ResourceLocator {
 public:
  explicit Gemma4ResourceLocator(QString baseDir) : baseDir_(std::move(baseDir)) {}

  // $XDG_CACHE_HOME/com.parlwise.app/gemma4-e4b, fixed on first use.
  static const QString& defaultBaseDir();
  static const Gemma4ResourceLocator& standard();

  const QString& baseDir() const { return baseDir_; }
  QString decoderPackagePath() const { return baseDir_ + "/model/Gemma4LMDecoder-E4B.mlpackage"; }
  QString audioEncoderPackagePath() const { return baseDir_ + "/model/Gemma4AudioEncoder-E4B.mlpackage"; }
  QString manifestPath() const { return embeddingsDir() + "/embedding_manifest.json"; }
  QString configPath() const { return tokenizerDir() + "/config.json"; }
  QString embeddingsDir() const { return baseDir_ + "/embeddings"; }
  QString tokenizerDir() const { return baseDir_ + "/tokenizer"; }

  // The files a load needs, in a fixed order; the audio encoder package is optional.
  QStringList requiredPaths() const;
  // Throws Gemma4ResourceError naming every absent required file (links are followed).
  void validate() const;

 private:
  QString baseDir_;
};

}  // namespace parlwise::gemma4
