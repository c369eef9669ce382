/*
 * Builds 16-bit PCM WAV files for synthesis results and names where they are saved. wavHeader
 * validates the rate, channel count and size before producing the 44-byte header; makeWAVData
 * wraps existing PCM, while writeWAV converts float samples with pcm16FromFloat and writes the
 * file atomically. floatSamplesFromPCM16 converts back to floats.
 */
#include "tts/records/TTSWav.h"

#include <QDateTime>
#include <QDir>
#include <QtEndian>
#include <limits>
#include <stdexcept>

#include "foundation/AtomicFile.h"
#include "foundation/Paths.h"

namespace parlwise {
namespace {

void appendLE32(QByteArray& out, quint32 v) {
  char b[4];
  qToLittleEndian(v, b);
  out.append(b, 4);
}

void appendLE16(QByteArray& out, quint16 v) {
  char b[2];
  qToLittleEndian(v, b);
  out.append(b, 2);
}

// The largest data chunk whose RIFF size (36 + data) still fits 32 bits.
constexpr qint64 kMaxDataBytes = qint64(std::numeric_limits<quint32>::max()) - 36;

QByteArray wavHeader(qint64 dataBytes, int sampleRate, int channels) {
  // Rejects rates and sizes whose header fields would not fit 32 or 16 bits, throwing instead of
  // writing a wrapped header.
  if (sampleRate <= 0 || channels <= 0 || channels > 65535 || dataBytes > kMaxDataBytes ||
      qint64(sampleRate) * channels * 2 > qint64(std::numeric_limits<quint32>::max()))
    throw std::invalid_argument("WAV header cannot hold this audio");
  QByteArray out;
  out.reserve(int(44 + dataBytes));
  out.append("RIFF");
  appendLE32(out, quint32(36 + dataBytes));
  out.append("WAVEfmt ");
  appendLE32(out, 16);
  // Format 1 is uncompressed PCM; the byte rate below is rate × channels × 2, e.g. 24000 Hz mono
  // gives 48000 with a block of 2 bytes.
  appendLE16(out, 1);
  appendLE16(out, quint16(channels));
  appendLE32(out, quint32(sampleRate));
  appendLE32(out, quint32(qint64(sampleRate) * channels * 2));
  appendLE16(out, quint16(channels * 2));
  appendLE16(out, 16);
  out.append("data");
  appendLE32(out, quint32(dataBytes));
  return out;
}

}  // namespace

QString makeTTSOutputURL(const QString& tag) {
  const QString folder = QDir(paths::caches()).filePath(QStringLiteral("TTS"));
  QDir().mkpath(folder);  // a failure shows in the write that follows
  // The millisecond timestamp separates files made with the same tag at different times.
  return QDir(folder).filePath(QStringLiteral("tts-%1-%2.wav").arg(tag).arg(QDateTime::currentMSecsSinceEpoch()));
}

QByteArray makeWAVData(const QByteArray& pcm16, int sampleRate, int channels) {
  QByteArray out = wavHeader(pcm16.size(), sampleRate, channels);
  out.append(pcm16);
  return out;
}

qint16 pcm16FromFloat(float x) {
  // Written as !(x < 1) so NaN, which fails every comparison, also maps to 32767.
  if (!(x < 1.0f)) return 32767;
  if (x < -1.0f) return -32768;
  // Truncates toward zero: 0.5 gives 16383, -0.5 gives -16384.
  return qint16(x >= 0.0f ? x * 32767.0f : x * 32768.0f);
}

long long writeWAV(const std::vector<float>& samples, int sampleRate, const QString& path) {
  QByteArray bytes = wavHeader(qint64(samples.size()) * 2, sampleRate, 1);
  const int headerSize = int(bytes.size());
  bytes.resize(headerSize + qsizetype(samples.size()) * 2);
  char* out = bytes.data() + headerSize;
  for (size_t i = 0; i < samples.size(); ++i) qToLittleEndian(pcm16FromFloat(samples[i]), out + 2 * i);
  writeFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                       QFileDevice::ReadOther);
  // Header plus two bytes per sample, e.g. 24000 samples give 48044 bytes.
  return bytes.size();
}

std::vector<float> floatSamplesFromPCM16(const QByteArray& pcm16) {
  // Integer division drops an odd trailing byte.
  std::vector<float> samples(size_t(pcm16.size() / 2));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = float(qFromLittleEndian<qint16>(pcm16.constData() + 2 * i)) * (1.0f / 32768.0f);
  return samples;
}

}  // namespace parlwise
