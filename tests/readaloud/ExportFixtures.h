/*
 * Gives the export tests tone WAV files to feed in and a way to read back the media they write
 * through libavformat. writeSineWAV renders a 440 Hz sine and writes it with writeWAV at whatever
 * sample rate it is given. probe opens a file, reads its stream information and copies each
 * stream's type, codec, picture size, sample rate and duration into plain structs, so tests can
 * assert on them after the format context is closed. ProbedFile's count and first then answer
 * questions by media type from those copies alone.
 */
#pragma once
// What the export tests share: sine WAV fixtures and a libavformat probe of written media.
#include <QString>
#include <cmath>
#include <vector>

#include "tts/records/TTSWav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace parlwise::test {

// A 440 Hz tone of `seconds` at 24 kHz, mono 16-bit.
inline QString writeSineWAV(const QString& path, double seconds, int sampleRate = 24000) {
  // Rounds rather than truncates, so 1.5 s at 24000 Hz gives exactly 36000 samples even when the
  // product lands a hair under a whole number.
  std::vector<float> samples(static_cast<size_t>(std::llround(seconds * sampleRate)));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(2 * M_PI * 440.0 * double(i) / sampleRate);
  writeWAV(samples, sampleRate, path);
  return path;
}

// One stream's parameters. Fields stay 0 or NONE where the stream does not carry them, as width on
// an audio stream.
struct ProbedStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0, sampleRate = 0;
  double seconds = 0;
};

// opened is true only when both opening and stream probing succeeded, and streams is empty
// otherwise.
struct ProbedFile {
  bool opened = false;
  double seconds = 0;
  std::vector<ProbedStream> streams;
  int count(AVMediaType type) const {
    int n = 0;
    for (const auto& s : streams) n += s.type == type;
    return n;
  }
  // Returns a pointer into streams, valid while this ProbedFile lives and its vector is not
  // changed, or nullptr when no stream has that type.
  const ProbedStream* first(AVMediaType type) const {
    for (const auto& s : streams)
      if (s.type == type) return &s;
    return nullptr;
  }
};

inline ProbedFile probe(const QString& path) {
  ProbedFile result;
  AVFormatContext* context = nullptr;
  const QByteArray name = path.toLocal8Bit();
  // A file that cannot be opened yields the default result, with opened false and no streams.
  if (avformat_open_input(&context, name.constData(), nullptr, nullptr) < 0) return result;
  if (avformat_find_stream_info(context, nullptr) >= 0) {
    result.opened = true;
    // The container duration is in AV_TIME_BASE units, so 2500000 gives 2.5 s; an unknown duration
    // reads as 0.
    result.seconds = context->duration == AV_NOPTS_VALUE ? 0 : double(context->duration) / AV_TIME_BASE;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVStream* stream = context->streams[i];
      ProbedStream probed;
      probed.type = stream->codecpar->codec_type;
      probed.codec = stream->codecpar->codec_id;
      probed.width = stream->codecpar->width;
      probed.height = stream->codecpar->height;
      probed.sampleRate = stream->codecpar->sample_rate;
      // A stream's duration counts ticks of its own time base: 36000 ticks of 1/24000 give 1.5 s.
      // Unknown durations keep 0.
      if (stream->duration != AV_NOPTS_VALUE) probed.seconds = double(stream->duration) * av_q2d(stream->time_base);
      result.streams.push_back(probed);
    }
  }
  // Reached also when probing fails after a successful open, so the context is closed on that path
  // too.
  avformat_close_input(&context);
  return result;
}

}  // namespace parlwise::test
