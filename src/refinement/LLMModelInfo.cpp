/*
 * Holds the two model catalogs as static lists built on first call, and turns the catalog's size
 * strings into byte counts. Rows of the first list are the offered models and rows of the second
 * are older entries. parseSizeString accepts an optional tilde, a decimal number and a TB, GB, MB
 * or KB unit in any letter case, scaling by powers of ten.
 */
#include "refinement/LLMModelInfo.h"

#include <QRegularExpression>

namespace parlwise {

// Each row gives an ID, a display label and two size strings; IDs beginning with llamacpp/ name
// GGUF models, the rest hub repositories.
const QList<LLMModelInfo>& llmAvailableModels() {
  static const QList<LLMModelInfo> models = {
      {"llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M", "Parlwise Refiner (v1.0, 2B)", "2 GB", "1.2 GB"},
      {"mlx-community/Qwen3-1.7B-4bit", "Qwen3-1.7B", "2 GB", "1.0 GB"},
      {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "Qwen3-4B-2507", "4 GB", "2.3 GB"},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M", "Qwen3-4B-2507 Q4_K_M", "4 GB", "2.5 GB"},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q8_0", "Qwen3-4B-2507 Q8_0", "5 GB", "4.0 GB"},
      {"mlx-community/Qwen3.5-2B-MLX-4bit", "Qwen3.5-2B", "3 GB", "1.7 GB"},
      {"mlx-community/Qwen3.5-4B-MLX-4bit", "Qwen3.5-4B", "4 GB", "2.9 GB"},
      {"mlx-community/Qwen3.5-9B-MLX-4bit", "Qwen3.5-9B", "8 GB", "5.6 GB"},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", "Qwen3.5-9B Q4_K_M", "8 GB", "5.7 GB"},
      {"mlx-community/gemma-3-text-4b-it-4bit", "Gemma3-Text-4B", "4 GB", "2.6 GB"},
      {"mlx-community/gemma-4-e4b-it-4bit", "Gemma4-E4B", "6 GB", "5.2 GB"},
      {"mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama-3.2-3B", "3 GB", "1.8 GB"},
      {"mlx-community/Phi-4-mini-instruct-4bit", "Phi-4-mini", "3 GB", "2.0 GB"},
      {"mlx-community/granite-3.3-2b-instruct-4bit", "Granite-3.3-2B", "2 GB", "1.3 GB"},
      {"mlx-community/RakutenAI-7B-chat-MLX-4bit", "RakutenAI-7B", "6 GB", "3.9 GB"},
      {"mlx-community/Llama-3-ELYZA-JP-8B-4bit", "ELYZA-JP-8B", "6 GB", "4.5 GB"},
      {"mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit", "EuroLLM-22B", "16 GB", "12.7 GB"},
  };
  return models;
}

const QList<LLMModelInfo>& llmArchivedModels() {
  static const QList<LLMModelInfo> models = {
      {"parlwise/refiner-1.7b-v0.2", "Parlwise Refiner (v0.2, 1.7B)", "2 GB", "1.0 GB"},
      {"Tamsquel/supergemma4-e4b-abliterated-mlx", "SuperGemma4-E4B", "11 GB", "9.4 GB"},
      {"mlx-community/gemma-4-e2b-it-4bit", "Gemma4-E2B", "4 GB", "3.6 GB"},
      {"mlx-community/gemma-3n-E4B-it-lm-4bit", "Gemma3n-E4B", "5 GB", "3.9 GB"},
      {"unsloth/gemma-4-E4B-it-UD-MLX-4bit", "Gemma4-E4B (Unsloth UD)", "6 GB", "5.2 GB"},
      {"Brindlecat77/gemma-4-e4b-it-MLX-4bit", "Gemma4-E4B (PLE-safe)", "12 GB", "10.3 GB"},
      {"llamacpp/Qwen3.5-9B-Q5_K_M", "Qwen3.5-9B Q5_K_M", "9 GB", "6.6 GB"},
      {"llamacpp/Qwen3.5-9B-Q8_0", "Qwen3.5-9B Q8_0", "12 GB", "9.5 GB"},
      {"llamacpp/parlwise-refiner-2b-v1.0-f16", "Parlwise Refiner v1.0 f16 (debug)", "5 GB", "3.8 GB"},
      {"llamacpp/Qwen3.5-2B-self-Q4_K_M", "Qwen3.5-2B Q4_K_M self-converted (debug)", "2 GB", "1.2 GB"},
      {"llamacpp/Qwen3.5-0.8B-Q4_K_M", "Qwen3.5-0.8B Q4_K_M (draft)", "1 GB", "0.5 GB"},
      {"llamacpp/Qwen3.5-2B-Q4_K_M", "Qwen3.5-2B Q4_K_M (draft)", "2 GB", "1.3 GB"},
  };
  return models;
}

uint64_t parseSizeString(const QString& text) {
  // Only spaces and tabs are trimmed at the ends; the tilde is then removed anywhere in the text.
  qsizetype begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  const QString cleaned = text.mid(begin, end - begin).remove(QLatin1Char('~'));

  static const QRegularExpression size(QStringLiteral("^([\\d.]+)\\s*(TB|GB|MB|KB)$"),
                                       QRegularExpression::CaseInsensitiveOption);
  // Example: " ~2.5 gb" trims to "~2.5 gb", loses the tilde, matches 2.5 with unit GB after
  // upper-casing, and returns 2500000000.
  const QRegularExpressionMatch match = size.match(cleaned);
  // Anything else, such as a bare number, a "B" unit or words, gives 0.
  if (!match.hasMatch()) return 0;
  bool ok = false;
  const double number = match.captured(1).toDouble(&ok);
  if (!ok) return 0;
  const QString unit = match.captured(2).toUpper();
  // Decimal multipliers: 1 GB is 10^9 bytes, not 2^30.
  const double scale = unit == QLatin1String("TB")   ? 1e12
                       : unit == QLatin1String("GB") ? 1e9
                       : unit == QLatin1String("MB") ? 1e6
                                                     : 1e3;
  // The cast truncates toward zero, dropping any fractional byte.
  return static_cast<uint64_t>(number * scale);
}

}  // namespace parlwise
