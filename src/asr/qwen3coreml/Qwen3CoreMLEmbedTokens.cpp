/*
 * Loads a token embedding table from a folder of safetensors and hands out rows as 32-bit floats.
 * The constructor reads the folder and takes the first of two known weight names that is present.
 * It then checks that tensor's shape against the expected vocabulary x hidden and its element
 * type, and keeps only that tensor's view. embed and embedding both go through copyRow, which
 * reads the table element by element through ml::floatAt.
 */
#include "asr/qwen3coreml/Qwen3CoreMLEmbedTokens.h"

#include <QStringList>

#include "asr/Qwen3ModelFiles.h"
#include "foundation/Log.h"
#include "ml/MlxQuant.h"

PARLWISE_DEFINE_LOG(lcQwen3CoreMLEmbedTokens, "Qwen3CoreMLEmbedTokens")

namespace parlwise {

namespace {

// Quotes each entry for error messages: {"a", "b"} becomes ["a", "b"].
QString textListText(const QStringList& values) {
  QStringList quoted;
  for (const QString& v : values) quoted << "\"" + v + "\"";
  return "[" + quoted.join(", ") + "]";
}

}  // namespace

QString integerListText(const std::vector<int64_t>& values) {
  QStringList parts;
  for (int64_t v : values) parts << QString::number(v);
  return "[" + parts.join(", ") + "]";
}

// Delegates with the full vocabulary and the size's hidden width, e.g. 151936 x 1024 for small06b.
Qwen3CoreMLEmbedTokens::Qwen3CoreMLEmbedTokens(Qwen3CoreMLModelSize size, const QString& modelDirectory, const Progress& progress)
    : Qwen3CoreMLEmbedTokens(TableShape{kQwen3CoreMLVocabularySize, qwen3CoreMLHiddenSize(size)}, modelDirectory, progress) {}

Qwen3CoreMLEmbedTokens::Qwen3CoreMLEmbedTokens(TableShape expected, const QString& modelDirectory, const Progress& progress)
    : shape_(expected) {
  // Built up front so that both the no-weights case and the missing-shard case throw the same
  // weightNotFound error.
  const EmbedTokensError notDownloaded(EmbedTokensErrorCode::weightNotFound,
                                       "Embed tokens weight not found: Official model not downloaded yet at " + modelDirectory +
                                           ". Pipeline.loadFromLocalCache should DL first.");
  if (progress) progress(QStringLiteral("Reading embed_tokens.weight..."), 0.0);
  // Only the weights are read here: the table needs no tokenizer or configuration.
  std::map<std::string, ml::TensorView> tensors;
  try {
    tensors = ml::readSafetensorsFolder(std::filesystem::path(modelDirectory.toStdString()));
  } catch (const ml::SafetensorsError& e) {
    // Only absent or incomplete downloads become weightNotFound; any other read error propagates
    // unchanged.
    if (e.code() == ml::SafetensorsErrorCode::noWeights || e.code() == ml::SafetensorsErrorCode::missingShard) throw notDownloaded;
    throw;
  }
  const QStringList tried = {QStringLiteral("thinker.model.embed_tokens.weight"), QStringLiteral("model.embed_tokens.weight")};
  // Keys are tried in order, so a checkpoint that holds both uses the first.
  for (const QString& name : tried) {
    auto it = tensors.find(name.toStdString());
    if (it == tensors.end()) continue;
    const ml::TensorView& t = it->second;
    qCInfo(lcQwen3CoreMLEmbedTokens, "Found embed_tokens at key=%s shape=%s", qPrintable(name), qPrintable(integerListText(t.shape)));
    const std::vector<int64_t> want = {expected.vocabulary, expected.hidden};
    // The shape must match exactly; for example, a 151936 x 2048 table is refused when hidden 1024
    // is expected.
    if (t.shape != want)
      throw EmbedTokensError(EmbedTokensErrorCode::shapeMismatch,
                             "Embed weight shape mismatch: actual=" + integerListText(t.shape) + ", expected=" + integerListText(want));
    // Only 32-bit float, 16-bit float and bfloat16 elements are accepted, since rows are converted
    // through ml::floatAt.
    if (t.dtype != ml::DType::F32 && t.dtype != ml::DType::F16 && t.dtype != ml::DType::BF16)
      throw EmbedTokensError(EmbedTokensErrorCode::shapeMismatch,
                             QStringLiteral("Embed weight element type %1 is not a float type").arg(ml::dtypeName(t.dtype)));
    weight_ = t;  // the view keeps its file mapped; every other tensor is released with the map
    if (progress) progress(QStringLiteral("embed_tokens loaded"), 1.0);
    return;
  }
  QStringList withEmbed;
  // At most five keys containing "embed" are listed, which keeps the error message short.
  for (const auto& [name, _] : tensors)
    if (name.find("embed") != std::string::npos && withEmbed.size() < 5) withEmbed << QString::fromStdString(name);
  throw EmbedTokensError(EmbedTokensErrorCode::weightNotFound, "Embed tokens weight not found: embed_tokens.weight が見つかりません。確認したキー: " +
                                                                   textListText(tried) + ", embed を含むキー: " + textListText(withEmbed));
}

void Qwen3CoreMLEmbedTokens::copyRow(int32_t tokenID, float* out) const {
  // Ids outside the table give a zero row rather than reading outside it.
  if (tokenID < 0 || tokenID >= shape_.vocabulary) {
    std::fill_n(out, shape_.hidden, 0.0f);
    return;
  }
  // Rows are stored one after another, so token 2 with hidden 1024 starts at element 2048.
  const int64_t base = int64_t(tokenID) * shape_.hidden;
  for (int64_t i = 0; i < shape_.hidden; ++i) out[i] = ml::floatAt(weight_, base + i);
}

std::vector<float> Qwen3CoreMLEmbedTokens::embed(const std::vector<int32_t>& tokenIDs) const {
  // An empty id list gives an empty vector; each id fills its own hidden-wide slot, in order.
  std::vector<float> rows(tokenIDs.size() * size_t(shape_.hidden));
  for (size_t i = 0; i < tokenIDs.size(); ++i) copyRow(tokenIDs[i], rows.data() + i * size_t(shape_.hidden));
  return rows;
}

std::vector<float> Qwen3CoreMLEmbedTokens::embedding(int32_t tokenID) const {
  std::vector<float> row(size_t(shape_.hidden));
  copyRow(tokenID, row.data());
  return row;
}

}  // namespace parlwise
