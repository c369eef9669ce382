/*
 * Holds the language-model catalogs and reads the size texts they carry. There are two lists, a
 * current one and an archived one, each a static list built on its first call. llmCatalogEntry
 * searches both lists by exact identifier and returns a pointer that stays valid for the program's
 * life. parseSizeString turns a text such as "~4.0GB" into a byte count using decimal units, and
 * returns 0 for anything it cannot read.
 */
#include "catalog/LLMModelInfo.h"

#include <QRegularExpression>

namespace parlwise {

const QList<LLMModelInfo>& llmAvailableModels() {
  // The size texts in each entry, such as "1.2 GB" and "2 GB", are in the form parseSizeString
  // reads.
  static const QList<LLMModelInfo> models = {
      {"llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M", "Parlwise Refiner (v1.0, 2B)", "1.2 GB", "2 GB",
       "Parlwise's original fine-tuned model. Fast and lightweight text refinement, supporting 46 languages."},
      {"mlx-community/Qwen3-1.7B-4bit", "Qwen3-1.7B", "1.0 GB", "2 GB",
       "Lightest LLM. Fast text formatting with basic quality. Uses ~2GB RAM. Works well on 8GB+ devices."},
      {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "Qwen3-4B-2507", "2.3 GB", "4 GB",
       "Well-balanced. Strong Japanese text formatting and natural phrasing."},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M", "Qwen3-4B-2507 Q4_K_M", "2.5 GB", "4 GB",
       "llama.cpp Q4_K_M GGUF (raw C API, xcframework b8851). Same Qwen3-4B as MLX, but via llama.cpp backend for speed comparison."},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q8_0", "Qwen3-4B-2507 Q8_0", "4.0 GB", "5 GB",
       "llama.cpp Q8_0 GGUF (higher quality than Q4_K_M, larger). For quality reference."},
      {"mlx-community/Qwen3.5-2B-MLX-4bit", "Qwen3.5-2B", "1.7 GB", "3 GB",
       "Compact yet capable. Good keigo conversion and basic translation."},
      {"mlx-community/Qwen3.5-4B-MLX-4bit", "Qwen3.5-4B", "2.9 GB", "4 GB",
       "Latest Qwen 3.5 series. Improved multilingual formatting over Qwen3-4B."},
      {"mlx-community/Qwen3.5-9B-MLX-4bit", "Qwen3.5-9B", "5.6 GB", "8 GB",
       "Largest and most capable. Best quality for complex formatting and translation. Uses ~8GB RAM. 16GB+ device recommended."},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", "Qwen3.5-9B Q4_K_M", "5.7 GB", "8 GB",
       "Highest-quality option for rewriting tasks (keigo conversion, translation, summarization). 9B parameters via llama.cpp. Stronger semantic preservation than 4B at the cost of speed (~44 tok/s). Requires 16GB+ device."},
      {"mlx-community/gemma-3-text-4b-it-4bit", "Gemma3-Text-4B", "2.6 GB", "4 GB",
       "Google's Gemma 3. Excellent English grammar and writing style."},
      {"mlx-community/gemma-4-e4b-it-4bit", "Gemma4-E4B", "5.2 GB", "6 GB",
       "Google's Gemma 4 (larger). 128K context. Higher quality text formatting, reasoning, and translation."},
      {"mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama-3.2-3B", "1.8 GB", "3 GB",
       "Meta's lightweight 3B. Balanced instruction following. Good English, decent Japanese."},
      {"mlx-community/Phi-4-mini-instruct-4bit", "Phi-4-mini", "2.0 GB", "3 GB",
       "Microsoft's 3.8B model. Strong instruction following across 22 languages including Japanese."},
      {"mlx-community/granite-3.3-2b-instruct-4bit", "Granite-3.3-2B", "1.3 GB", "2 GB",
       "IBM's Granite. Supports 12 languages including Japanese. 128K context window."},
      {"mlx-community/RakutenAI-7B-chat-MLX-4bit", "RakutenAI-7B", "3.9 GB", "6 GB",
       "Rakuten's Japanese-specialized model. Extended Japanese vocabulary (48K tokens). Best for natural Japanese text."},
      {"mlx-community/Llama-3-ELYZA-JP-8B-4bit", "ELYZA-JP-8B", "4.5 GB", "6 GB",
       "ELYZA's Japanese-tuned Llama 3. High quality Japanese instruction following."},
      {"mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit", "EuroLLM-22B", "12.7 GB", "16 GB",
       "European 24-language specialist. Top quality for European languages. 32GB+ device recommended."},
  };
  return models;
}

const QList<LLMModelInfo>& llmArchivedModels() {
  // llmCatalogEntry still finds entries in this list. Each description here starts with a
  // bracketed tag: [Archived], [Experimental] or [Debug].
  static const QList<LLMModelInfo> models = {
      {"parlwise/refiner-1.7b-v0.2", "Parlwise Refiner (v0.2, 1.7B)", "1.0 GB", "2 GB",
       "[Archived] Refiner v0.2 (3361 samples). Qwen3-1.7B base. Superseded by v1.0 (2B) with Phase C data augmentation. Kept for backward compatibility."},
      {"Tamsquel/supergemma4-e4b-abliterated-mlx", "SuperGemma4-E4B", "9.4 GB", "11 GB",
       "[Archived] Gemma 4 E4B abliterated fine-tune by Tamsquel, PLE-safe locally requantized. Strong structured output but slower than default (~20 tok/s) and tends to anglicize katakana terms. Requires local conversion via scripts/supergemma4-quant/."},
      {"mlx-community/gemma-4-e2b-it-4bit", "Gemma4-E2B", "3.6 GB", "4 GB",
       "[Archived] Gemma 4 E2B (smaller variant). 128K context. Use Gemma4-E4B in availableModels for default Gemma 4 experience."},
      {"mlx-community/gemma-3n-E4B-it-lm-4bit", "Gemma3n-E4B", "3.9 GB", "5 GB",
       "[Archived] Gemma 3n on-device variant. Use Gemma3-Text-4B or Gemma4-E4B in availableModels instead."},
      {"unsloth/gemma-4-E4B-it-UD-MLX-4bit", "Gemma4-E4B (Unsloth UD)", "5.2 GB", "6 GB",
       "[Archived] Gemma 4 E4B with Unsloth Dynamic 4-bit quantization. PLE layers are not protected, so quality degradation is observed in some cases."},
      {"Brindlecat77/gemma-4-e4b-it-MLX-4bit", "Gemma4-E4B (PLE-safe)", "10.3 GB", "12 GB",
       "[Archived] Gemma 4 E4B with PLE-safe 4-bit quantization. Keeps Per-Layer Embedding layers at bf16 to avoid quality degradation. Larger disk size but preserves full capability."},
      {"llamacpp/Qwen3.5-9B-Q5_K_M", "Qwen3.5-9B Q5_K_M", "6.6 GB", "9 GB",
       "[Experimental] Qwen3.5-9B via llama.cpp Q5_K_M. Higher quality than Q4_K_M, balanced size/speed. Requires 16GB+ device."},
      {"llamacpp/Qwen3.5-9B-Q8_0", "Qwen3.5-9B Q8_0", "9.5 GB", "12 GB",
       "[Experimental] Qwen3.5-9B via llama.cpp Q8_0. Highest quality reference. Requires 24GB+ device."},
      {"llamacpp/parlwise-refiner-2b-v1.0-f16", "Parlwise Refiner v1.0 f16 (debug)", "3.8 GB", "5 GB",
       "[Debug] Refiner v1.0 unquantized (f16). For checking if Q4_K_M quantization is the cause of quality degradation."},
      {"llamacpp/Qwen3.5-2B-self-Q4_K_M", "Qwen3.5-2B Q4_K_M self-converted (debug)", "1.2 GB", "2 GB",
       "[Debug] Self-converted Qwen3.5-2B base (no LoRA). For checking if conversion pipeline itself produces working GGUF."},
      {"llamacpp/Qwen3.5-0.8B-Q4_K_M", "Qwen3.5-0.8B Q4_K_M (draft)", "0.5 GB", "1 GB",
       "[Experimental] Qwen3.5-0.8B for Speculative Decoding draft. Vocab-compatible with Qwen3.5-9B target. Standalone quality is limited."},
      {"llamacpp/Qwen3.5-2B-Q4_K_M", "Qwen3.5-2B Q4_K_M (draft)", "1.3 GB", "2 GB",
       "[Experimental] Qwen3.5-2B for Speculative Decoding draft. Vocab-compatible with Qwen3.5-9B target. Higher acceptance rate than 0.8B."},
  };
  return models;
}

const LLMModelInfo* llmCatalogEntry(const QString& modelID) {
  // The current list is searched before the archived one, so an identifier present in both
  // resolves to its current entry.
  for (const auto* models : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *models)
      if (m.id == modelID) return &m;
  // Returns null for an identifier in neither list; the match is exact and case-sensitive.
  return nullptr;
}

uint64_t parseSizeString(const QString& text) {
  // Only spaces and tabs are trimmed at the ends; any other whitespace, such as a newline, stays
  // and makes the match fail.
  qsizetype begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // Every tilde is removed, not just a leading one, so "~4.0GB" is read as "4.0GB".
  const QString cleaned = text.mid(begin, end - begin).remove(QLatin1Char('~'));

  // The number may hold only digits and dots, so a sign, an exponent or a comma fails. The unit is
  // case-insensitive and may follow spaces. The pattern is static, so it is compiled once.
  static const QRegularExpression size(QStringLiteral("^([\\d.]+)\\s*(TB|GB|MB|KB)$"),
                                       QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = size.match(cleaned);
  // No match, as for a bare "4096" or "4 GiB", gives 0, the same result as a real zero size.
  if (!match.hasMatch()) return 0;
  bool ok = false;
  const double number = match.captured(1).toDouble(&ok);
  if (!ok) return 0;
  // Uppercasing sends "kb" and "Gb" to the same branches as "KB" and "GB".
  const QString unit = match.captured(2).toUpper();
  // Units are decimal: "0.5 GB" is 0.5 × 1e9 = 500000000 bytes and "~4.0GB" is 4000000000. The
  // last branch can only be KB, because the pattern allows just four units.
  const double scale = unit == QLatin1String("TB")   ? 1e12
                       : unit == QLatin1String("GB") ? 1e9
                       : unit == QLatin1String("MB") ? 1e6
                                                     : 1e3;
  // The cast drops any fraction: "1.5 KB" gives 1500, and "0.0005 KB" gives 0.
  return static_cast<uint64_t>(number * scale);
}

}  // namespace parlwise
