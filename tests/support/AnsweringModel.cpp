/*
 * Writes a tiny GGUF model that answers the chat prompt of a catalog model with a fixed text and
 * then end-of-sequence. It tokenizes with the qwen2 vocabulary and chains each answer token to the
 * one before it, starting from the prompt's last token, then hands that table to writeTinyGguf.
 */
#include "AnsweringModel.h"

#include <QDir>
#include <QFileInfo>
#include <llama.h>

#include "TestSupport.h"
#include "TinyGgufModel.h"
#include "ml/LlamaBackend.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "refinement/llamacpp/LlamaCppDecoding.h"

namespace parlwise::test {

QString writeAnsweringModel(const QString& modelID, const char* answer, const QString& path) {
  const auto row = LlamaCppCatalog::modelInfo(modelID);
  if (!row) return QStringLiteral("not a catalog model: ") + modelID;
  ml::ensureLlamaBackend();
  auto params = llama_model_default_params();
  // Only the tokenizer is needed, so no weights are loaded.
  params.vocab_only = true;
  llama_model* vocabModel =
      llama_model_load_from_file((llamaModelsDir() + "/ggml-vocab-qwen2.gguf").toUtf8().constData(), params);
  if (!vocabModel) return QStringLiteral("cannot read the qwen2 vocabulary");
  const llama_vocab* vocab = llama_model_get_vocab(vocabModel);
  // The answer follows the prompt's last token, whatever the prompt said before it.
  const auto prompt = tokenize(LlamaCppCatalog::buildChatPrompt("s", "u", modelID).toStdString(), vocab, true, true);
  TinyGgufModel model;
  llama_token previous = prompt.back();
  for (llama_token t : tokenize(answer, vocab, false, false)) {
    // Each pair maps a token to its successor: an answer tokenized as a, b after prompt end p
    // gives p to a, a to b, and then b to end-of-sequence.
    model.nextToken.emplace_back(previous, t);
    previous = t;
  }
  model.nextToken.emplace_back(previous, llama_vocab_eos(vocab));
  // vocab belongs to vocabModel, so every use of it comes before this free.
  llama_model_free(vocabModel);
  const QString file =
      path.isEmpty() ? LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/" + row->ggufFilename : path;
  if (!QDir().mkpath(QFileInfo(file).path())) return QStringLiteral("cannot create the folder of ") + file;
  return writeTinyGguf(file, model);
}

}  // namespace parlwise::test
