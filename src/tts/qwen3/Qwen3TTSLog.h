/*
 * Declares the three log categories that the speech model's files share.
 */
#pragma once
#include "foundation/Log.h"

PARLWISE_DECLARE_LOG(lcQwen3TTSEngine)
PARLWISE_DECLARE_LOG(lcQwen3TTSPipeline)
PARLWISE_DECLARE_LOG(lcQwen3TTSLM)
