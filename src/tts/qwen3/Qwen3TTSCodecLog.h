#pragma once
// The codec's log category, shared by its source files.
#include "foundation/Log.h"

PARLWISE_DECLARE_LOG(lcQwen3TTSAudioTok)
