#pragma once
// The WAV files of every synthesis result (RIFF, 16-bit PCM, 44-byte header) and where they go.
// Free functions without state: any thread.
#include <QByteArray>
#include <QString>
#include <vector>

namespace parlwise {

// "<caches>/TTS/tts-<tag>-<ms since 1970>.wav"; creates the folder, not the file.
QString makeTTSOutputURL(const QString& tag);

// A complete WAV file around `pcm16` (16-bit little-endian, interleaved), which stays unchanged.
QByteArray makeWAVData(const QByteArray& pcm16, int sampleRate, int channels);

// Writes a mono WAV file atomically and returns its size (44 + 2 × samples). Throws
// FileWriteError, or std::invalid_argument for a rate the header cannot hold.
long long writeWAV(const std::vector<float>& samples, int sampleRate, const QString& path);

// One float per whole 16-bit sample (an odd last byte is ignored), scaled by 1/32768.
std::vector<float> floatSamplesFromPCM16(const QByteArray& pcm16);

// The 16-bit value of one float sample: ≥ 1 (and NaN) → 32767, < -1 → -32768, positive
// halves scaled by 32767 and negative ones by 32768, truncated toward zero.
qint16 pcm16FromFloat(float x);

}  // namespace parlwise
