/*
 * Builds the read-aloud errors with translated messages, wraps raw 16-bit PCM in a 44-byte WAV
 * header, turns that PCM into float samples, and picks a fresh temporary path for each synthesis's
 * output. The error factories only fill in a code and a message. The WAV and sample helpers read
 * or write little-endian bytes whatever the host's byte order.
 */
#include "readaloud/records/TTSRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>
#include <QtEndian>

namespace parlwise {
namespace {

// Every message below is looked up under the "TTSError" translation context.
QString tr(const char* text) { return QCoreApplication::translate("TTSError", text); }

// Least significant byte first, as RIFF fields require on any host.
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

}  // namespace

TTSError TTSError::invalidResponse(const QString& detail) {
  return {Code::invalidResponse, tr("Invalid response from the speech service: %1").arg(detail)};
}
TTSError TTSError::networkError(const QString& detail) {
  return {Code::networkError, tr("Network error: %1").arg(detail)};
}
TTSError TTSError::fileIO(const QString& detail) { return {Code::fileIO, tr("File error: %1").arg(detail)}; }
// The retry time appears only when known; both messages name the model.
TTSError TTSError::rateLimited(std::optional<long long> retryAfterSeconds, const QString& model) {
  return {Code::rateLimited, retryAfterSeconds
                                 ? tr("Quota exceeded for %1. Please retry in %2 s.").arg(model).arg(*retryAfterSeconds)
                                 : tr("Quota exceeded for %1. Please retry later.").arg(model)};
}
TTSError TTSError::missingAPIKey() {
  return {Code::missingAPIKey, tr("API key is not set. Please enter your Gemini API key in the Read Aloud settings.")};
}

// The header is 12 bytes of RIFF, 24 of fmt and 8 of data header; the RIFF size counts everything
// after its own field, so 1000 bytes of PCM give 1036 there and a 1044-byte file.
QByteArray makeWAVData(const QByteArray& pcm16, int sampleRate, int channels) {
  QByteArray out;
  out.reserve(44 + pcm16.size());
  out.append("RIFF");
  appendLE32(out, quint32(36 + pcm16.size()));
  out.append("WAVEfmt ");
  // The fmt chunk is 16 bytes long and format tag 1 marks plain PCM.
  appendLE32(out, 16);
  appendLE16(out, 1);
  appendLE16(out, quint16(channels));
  appendLE32(out, quint32(sampleRate));
  // Byte rate and block align assume 2 bytes per sample, e.g. 24000 Hz mono gives 48000 bytes per
  // second and a 2-byte block.
  appendLE32(out, quint32(sampleRate * channels * 2));
  appendLE16(out, quint16(channels * 2));
  appendLE16(out, 16);
  out.append("data");
  appendLE32(out, quint32(pcm16.size()));
  out.append(pcm16);
  return out;
}

// A trailing odd byte is dropped by the halving; dividing by 32768 maps -32768 to -1.0 and 32767
// to just under 1.0.
std::vector<float> floatSamplesFromPCM16(const QByteArray& pcm16) {
  std::vector<float> samples(size_t(pcm16.size() / 2));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = float(qFromLittleEndian<qint16>(pcm16.constData() + 2 * i)) / 32768.0f;
  return samples;
}

// The UUID gives each call its own name, so two syntheses with the same tag never share a file.
QString makeTTSOutputURL(const QString& tag) {
  return QDir::temp().filePath(QStringLiteral("parlwise-tts-%1-%2.wav").arg(tag, QUuid::createUuid().toString(QUuid::WithoutBraces)));
}

}  // namespace parlwise
