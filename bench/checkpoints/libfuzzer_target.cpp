// Coverage-guided fuzzing of the checkpoint readers (scripts/fuzz.sh builds it with clang and
// runs it); never part of CI. The input format is CheckpointFuzzInput.h's.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <QLoggingCategory>
#include <llama.h>

#include "CheckpointFuzzInput.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  llama_log_set(quiet, nullptr);
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));  // a log line per input slows the run tenfold
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("parlwise-checkpoint-fuzz-" + std::to_string(getpid()));
  parlwise::fuzz::runCheckpointInput(std::string_view(reinterpret_cast<const char*>(data), size), folder);
  return 0;
}
