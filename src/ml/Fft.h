#pragma once
// A real-input forward FFT over FFTW3 (single precision).
//
// Scaling: the output is the plain, unnormalised DFT, X[k] = sum_n x[n] e^(-2 pi i k n / N),
// for k = 0 ... N/2 (N/2 + 1 complex values). Front ends written for transforms that return a
// multiple of it (twice the DFT, say) scale the result themselves.
//
// Plans are made once per size for the whole process and reused; making them is serialised
// because FFTW's planner is not thread-safe, running them is safe from any number of threads.
#include <complex>
#include <span>

namespace parlwise::ml {

class RealFft {
 public:
  explicit RealFft(int size);

  int size() const { return size_; }
  int bins() const { return size_ / 2 + 1; }

  // input: size() samples; output: bins() values. The buffers may be any (even unaligned)
  // memory and are not kept.
  void forward(std::span<const float> input, std::span<std::complex<float>> output) const;

 private:
  int size_;
  void* plan_;  // fftwf_plan, owned by the process-wide plan cache
};

}  // namespace parlwise::ml
