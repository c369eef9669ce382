#pragma once
// One fuzz input run through the runtime's readers (the libFuzzer target's format; a crash
// input it saves replays through runInput). The first byte picks the reader:
//   'S'  the rest is a package's model specification (protobuf): read, described, written
//        back as MIL text and read again, its graph built;
//   else the rest is model.mil text, then after a NUL byte the weight file: parsed, its
//        graph built over the weights and run once when small.
// A well-formed rejection is a CoreMLError; anything else escaping is a finding.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/MilWriter.h"
#include "platform/coreml/mil/WeightFile.h"
#include "platform/coreml/package/SpecificationReader.h"

#include <ggml.h>

namespace parlwise::coreml::fuzz {

// Programs whose inputs hold more values than this are built but not run.
constexpr int64_t kMaxRunElements = 1 << 16;

inline void buildAndRun(const mil::Program& program, const mil::WeightStore* weights) {
  if (program.functions.empty()) return;
  const mil::Function& fn = program.functions.front();
  exec::ExecutorOptions options;
  int64_t elements = 0;
  for (const auto& in : fn.inputs) {
    mil::Shape shape = in.type.shape;
    for (int64_t& d : shape)
      if (d < 0) d = 1;
    options.inputShapes[in.name] = shape;
    elements += mil::elementCount(shape);
  }
  exec::Executor executor(fn, weights, options);
  if (elements > kMaxRunElements) return;
  for (const exec::Port& p : executor.inputs()) std::memset(p.tensor->data, 0, ggml_nbytes(p.tensor));
  executor.run();
}

inline void runInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] == 'S') {
      const package::Specification spec = package::readSpecification(rest);
      (void)package::describedFeatures(spec);
      const mil::Program again = mil::parseProgram(mil::writeProgram(spec.program));
      buildAndRun(again, nullptr);
      return;
    }
    const size_t split = rest.find('\0');
    const std::string_view text = rest.substr(0, split);
    const std::string_view blob = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    // The weight file is mapped in the runtime; a copy of its own keeps the blob aligned.
    std::vector<uint8_t> weights(blob.begin(), blob.end());
    mil::WeightStore store("");
    store.add("@model_path/weights/weight.bin", std::make_unique<mil::WeightFile>(weights.data(), weights.size(), "fuzz"));
    buildAndRun(mil::parseProgram(text), &store);
  } catch (const CoreMLError&) {
  }
}

}  // namespace parlwise::coreml::fuzz
