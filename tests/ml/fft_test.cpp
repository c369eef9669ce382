// The real FFT against a direct DFT in double precision, its scaling, and concurrent use.
#include "ml/Fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace parlwise::ml {
namespace {

// Direct O(n²) reference in double precision for bins 0 to n/2. Reducing k*t modulo n keeps the
// angle within one turn, so large products do not cost precision.
std::vector<std::complex<double>> directDft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k)
    for (size_t t = 0; t < n; ++t)
      out[k] += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n));
  return out;
}

// A fixed seed gives the same samples on every call, which the concurrent test relies on.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

TEST(RealFft, MatchesThePlainUnscaledDftForEverySize) {
  // The sizes include 2 and 400, which is not a power of two. The tolerance grows as the square
  // root of the size, e.g. 3.2e-3 for 1024.
  for (int size : {2, 8, 400, 512, 1024}) {
    SCOPED_TRACE(size);
    const std::vector<float> x = noise(static_cast<size_t>(size), static_cast<unsigned>(size));
    RealFft fft(size);
    // A real transform of even size n has n/2 + 1 bins.
    ASSERT_EQ(fft.bins(), size / 2 + 1);
    std::vector<std::complex<float>> out(static_cast<size_t>(fft.bins()));
    fft.forward(x, out);
    const auto expected = directDft(x);
    for (size_t k = 0; k < out.size(); ++k) {
      EXPECT_NEAR(out[k].real(), expected[k].real(), 1e-4 * std::sqrt(size)) << "bin " << k;
      EXPECT_NEAR(out[k].imag(), expected[k].imag(), 1e-4 * std::sqrt(size)) << "bin " << k;
    }
  }
}

TEST(RealFft, ConstantInputPutsItsSumIntoTheDcBin) {
  RealFft fft(512);
  std::vector<float> ones(512, 1.0f);
  std::vector<std::complex<float>> out(257);
  fft.forward(ones, out);
  EXPECT_FLOAT_EQ(out[0].real(), 512.0f);  // no 1/N and no factor 2
  // Every other bin of a constant input must be near zero.
  for (size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(std::abs(out[k]), 0.0f, 1e-3f);
}

TEST(RealFft, RejectsOddSizesAndMismatchedBuffers) {
  EXPECT_THROW(RealFft(7), std::invalid_argument);
  EXPECT_THROW(RealFft(0), std::invalid_argument);
  RealFft fft(16);
  std::vector<float> in(15);
  // Nine is the right bin count for size 16, so only the 15-sample input is mismatched.
  std::vector<std::complex<float>> out(9);
  EXPECT_THROW(fft.forward(in, out), std::invalid_argument);
}

TEST(RealFft, ConcurrentPlanningAndTransformsGiveTheSingleThreadedResult) {
  const std::vector<int> sizes{64, 400, 512, 2048, 4096};
  // Each size is transformed once on one thread first, to give the reference output.
  std::vector<std::vector<std::complex<float>>> expected;
  for (int size : sizes) {
    RealFft fft(size);
    expected.emplace_back(static_cast<size_t>(fft.bins()));
    fft.forward(noise(static_cast<size_t>(size), 7), expected.back());
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // The size index rotates with thread and round, so threads hit different sizes at the same
        // time.
        const size_t which = static_cast<size_t>(t + round) % sizes.size();
        // Odd rounds build sizes three times larger (192 to 12288) only to plan them, then skip
        // the transform.
        RealFft fft(sizes[which] * (round % 2 == 0 ? 1 : 3));  // some sizes planned here for the first time
        if (round % 2 != 0) continue;
        std::vector<std::complex<float>> out(static_cast<size_t>(fft.bins()));
        fft.forward(noise(static_cast<size_t>(sizes[which]), 7), out);
        // Vectors compare element by element, so the concurrent results must equal the reference
        // exactly, not just nearly.
        if (out != expected[which]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace parlwise::ml
