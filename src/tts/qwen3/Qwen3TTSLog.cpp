/*
 * Defines the engine, pipeline and talker log categories with their names.
 */
#include "tts/qwen3/Qwen3TTSLog.h"

PARLWISE_DEFINE_LOG(lcQwen3TTSEngine, "TTS/Qwen3")
PARLWISE_DEFINE_LOG(lcQwen3TTSPipeline, "TTS/Qwen3/Pipeline")
PARLWISE_DEFINE_LOG(lcQwen3TTSLM, "TTS/Qwen3/LM")
