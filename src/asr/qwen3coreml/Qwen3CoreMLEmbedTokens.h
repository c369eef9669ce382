#pragma once
// The token embedding table of the Core ML decoder, read in place from the official
// checkpoint's safetensors and looked up row by row into 32-bit floats.
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asr/qwen3coreml/Qwen3CoreMLModelSize.h"
#include "foundation/CodedError.h"
#include "ml/Safetensors.h"

namespace parlwise {

enum class EmbedTokensErrorCode { weightNotFound, shapeMismatch };

class EmbedTokensError : public CodedError<EmbedTokensErrorCode> {
 public:
  EmbedTokensError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// [1, 2] written as "[1, 2]".
QString integerListText(const std::vector<int64_t>& values);

class Qwen3CoreMLEmbedTokens {
 public:
  using Progress = std::function<void(const QString& message, double fraction)>;
  struct TableShape {
    int64_t vocabulary = kQwen3CoreMLVocabularySize;
    int64_t hidden = 1024;
  };

  // Throws EmbedTokensError, or ml::SafetensorsError from reading the folder.
  Qwen3CoreMLEmbedTokens(Qwen3CoreMLModelSize size, const QString& modelDirectory, const Progress& progress = {});
  // The same for a table of the given shape (tests use tiny ones).
  Qwen3CoreMLEmbedTokens(TableShape expected, const QString& modelDirectory, const Progress& progress = {});

  int64_t hidden() const { return shape_.hidden; }
  // The rows of the ids, one after another (count x hidden floats).
  std::vector<float> embed(const std::vector<int32_t>& tokenIDs) const;
  std::vector<float> embedding(int32_t tokenID) const;

 private:
  void copyRow(int32_t tokenID, float* out) const;

  TableShape shape_;
  ml::TensorView weight_;
};

}  // namespace parlwise
