#pragma once
// A log-mel feature matrix as the speech encoders consume it.
#include <vector>

namespace parlwise::ml {

struct MelFeatures {
  int nMels = 0;
  int frames = 0;
  std::vector<float> data;  // row-major [nMels, frames]: data[mel * frames + frame]

  float at(int mel, int frame) const { return data[static_cast<size_t>(mel) * frames + frame]; }
};

}  // namespace parlwise::ml
