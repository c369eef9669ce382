#include "ml/Fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace parlwise::ml {
namespace {

// Plans live as long as the process: front ends come and go with their models, but the few
// sizes they use stay the same, and a plan is cheap to keep.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

fftwf_plan planFor(int size) {
  static std::map<int, fftwf_plan> plans;
  std::lock_guard lock(plannerMutex());
  if (auto found = plans.find(size); found != plans.end()) return found->second;
  float* in = fftwf_alloc_real(static_cast<size_t>(size));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(size / 2 + 1));
  // UNALIGNED: callers hand in their own buffers through the new-array execute.
  fftwf_plan plan = (in && out) ? fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED)
                                : nullptr;
  fftwf_free(in);
  fftwf_free(out);
  if (!plan) throw std::runtime_error("Failed to create FFT setup for " + std::to_string(size) + " points");
  plans.emplace(size, plan);
  return plan;
}

}  // namespace

RealFft::RealFft(int size) : size_(size) {
  if (size < 2 || size % 2 != 0) throw std::invalid_argument("RealFft needs an even size of at least 2");
  plan_ = planFor(size);
}

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> output) const {
  if (input.size() != static_cast<size_t>(size_) || output.size() != static_cast<size_t>(bins()))
    throw std::invalid_argument("RealFft::forward: buffer sizes do not match the transform");
  // A 1-D real-to-complex transform leaves its input untouched.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), const_cast<float*>(input.data()),
                        reinterpret_cast<fftwf_complex*>(output.data()));
}

}  // namespace parlwise::ml
