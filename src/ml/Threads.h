#pragma once
// The one thread count every ggml computation and weight conversion uses, chosen once per
// process: "PARLWISE_ML_THREADS" when set, else the physical cores (at most 8; decoding is
// bound by memory bandwidth long before that).
namespace parlwise::ml {
int computeThreads();
}
