#pragma once
// Triangular filters on the Slaney mel scale with Slaney area normalisation, lowest frequency 0,
// highest half the sample rate; shared by the mel front ends.
#include <vector>

namespace parlwise::ml {

// nMels x nFreqs weights, row-major (one row per mel band); bin k stands for k * sampleRate / nFFT.
// All arithmetic in single precision.
std::vector<float> makeSlaneyMelFilterbank(int nMels, int nFreqs, int sampleRate, int nFFT);

// w[n] = 0.5 (1 - cos(2 pi n / length)), n = 0 ... length - 1 (the divisor is the length), in
// single precision.
std::vector<float> periodicHannWindow(int length);

}  // namespace parlwise::ml
