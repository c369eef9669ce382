// libFuzzer entry over the runtime's readers (the input format is FuzzInput.h's).
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parlwise::coreml::fuzz::runInput(data, size);
  return 0;
}
