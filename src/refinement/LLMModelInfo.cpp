#include "refinement/LLMModelInfo.h"

namespace parlwise {

const QList<LLMModelInfo>& llmAvailableModels() {
  static const QList<LLMModelInfo> models = {
      {"llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M", "Parlwise Refiner (v1.0, 2B)"},
      {"mlx-community/Qwen3-1.7B-4bit", "Qwen3-1.7B"},
      {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "Qwen3-4B-2507"},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M", "Qwen3-4B-2507 Q4_K_M"},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q8_0", "Qwen3-4B-2507 Q8_0"},
      {"mlx-community/Qwen3.5-2B-MLX-4bit", "Qwen3.5-2B"},
      {"mlx-community/Qwen3.5-4B-MLX-4bit", "Qwen3.5-4B"},
      {"mlx-community/Qwen3.5-9B-MLX-4bit", "Qwen3.5-9B"},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", "Qwen3.5-9B Q4_K_M"},
      {"mlx-community/gemma-3-text-4b-it-4bit", "Gemma3-Text-4B"},
      {"mlx-community/gemma-4-e4b-it-4bit", "Gemma4-E4B"},
      {"mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama-3.2-3B"},
      {"mlx-community/Phi-4-mini-instruct-4bit", "Phi-4-mini"},
      {"mlx-community/granite-3.3-2b-instruct-4bit", "Granite-3.3-2B"},
      {"mlx-community/RakutenAI-7B-chat-MLX-4bit", "RakutenAI-7B"},
      {"mlx-community/Llama-3-ELYZA-JP-8B-4bit", "ELYZA-JP-8B"},
      {"mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit", "EuroLLM-22B"},
  };
  return models;
}

const QList<LLMModelInfo>& llmArchivedModels() {
  static const QList<LLMModelInfo> models = {
      {"parlwise/refiner-1.7b-v0.2", "Parlwise Refiner (v0.2, 1.7B)"},
      {"Tamsquel/supergemma4-e4b-abliterated-mlx", "SuperGemma4-E4B"},
      {"mlx-community/gemma-4-e2b-it-4bit", "Gemma4-E2B"},
      {"mlx-community/gemma-3n-E4B-it-lm-4bit", "Gemma3n-E4B"},
      {"unsloth/gemma-4-E4B-it-UD-MLX-4bit", "Gemma4-E4B (Unsloth UD)"},
      {"Brindlecat77/gemma-4-e4b-it-MLX-4bit", "Gemma4-E4B (PLE-safe)"},
      {"llamacpp/Qwen3.5-9B-Q5_K_M", "Qwen3.5-9B Q5_K_M"},
      {"llamacpp/Qwen3.5-9B-Q8_0", "Qwen3.5-9B Q8_0"},
      {"llamacpp/parlwise-refiner-2b-v1.0-f16", "Parlwise Refiner v1.0 f16 (debug)"},
      {"llamacpp/Qwen3.5-2B-self-Q4_K_M", "Qwen3.5-2B Q4_K_M self-converted (debug)"},
      {"llamacpp/Qwen3.5-0.8B-Q4_K_M", "Qwen3.5-0.8B Q4_K_M (draft)"},
      {"llamacpp/Qwen3.5-2B-Q4_K_M", "Qwen3.5-2B Q4_K_M (draft)"},
  };
  return models;
}

}  // namespace parlwise
