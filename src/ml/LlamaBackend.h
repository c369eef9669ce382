#pragma once
// Process-wide llama.cpp/ggml initialisation, done once on first use.
namespace parlwise::ml {
void ensureLlamaBackend();
}
