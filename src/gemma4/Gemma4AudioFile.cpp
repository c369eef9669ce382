/*
 * Decodes the best audio stream of a file with FFmpeg into 16 kHz mono floats, stopping near a
 * sample limit. Each FFmpeg object is held by a unique_ptr with a matching closer, so any throw
 * releases what was opened; packets go from the demuxer to the decoder, decoded frames to the
 * resampler, and its output is appended to the clip.
 */
#include "gemma4/Gemma4AudioFile.h"

#include <QFile>
#include <QFileInfo>

#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace parlwise::gemma4 {
namespace {

constexpr int kRate = 16000;

QString avText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return QString::fromUtf8(buffer);
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ResamplerCloser {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

Gemma4AudioClip decodeAudioFile(const QString& path, double maxSeconds) {
  using Code = Gemma4AudioFileErrorCode;
  const QString name = QFileInfo(path).fileName();
  // This sets FFmpeg's log level for the whole process, not only for this call.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* rawFormat = nullptr;
  if (const int rc = avformat_open_input(&rawFormat, QFile::encodeName(path).constData(), nullptr, nullptr); rc < 0)
    throw Gemma4AudioFileError(Code::unreadable, "cannot open " + name + ": " + avText(rc));
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if (const int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
    throw Gemma4AudioFileError(Code::unreadable, "cannot read " + name + ": " + avText(rc));
  const AVCodec* codec = nullptr;
  // Picks the stream FFmpeg ranks best for audio and returns its decoder through codec.
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) throw Gemma4AudioFileError(Code::noAudio, name + " holds no audio stream");
  const AVStream* audio = format->streams[stream];

  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), audio->codecpar) < 0 || avcodec_open2(decoder.get(), codec, nullptr) < 0)
    throw Gemma4AudioFileError(Code::decodeFailed, "cannot decode the audio of " + name);
  if (decoder->sample_rate <= 0) throw Gemma4AudioFileError(Code::decodeFailed, name + " has no sample rate");
  // A stream without a channel count gets the default one-channel layout, so channels below is at
  // least 1 and 1.0 / channels never divides by zero.
  if (decoder->ch_layout.nb_channels <= 0) av_channel_layout_default(&decoder->ch_layout, 1);

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* rawResampler = nullptr;
  // Mono is the mean of the channels, so a tone keeps its level whatever the channel count.
  const int channels = decoder->ch_layout.nb_channels;
  // One weight per input channel, the single row of the mix matrix: stereo gives {0.5, 0.5}.
  const std::vector<double> mean(size_t(channels), 1.0 / channels);
  if (swr_alloc_set_opts2(&rawResampler, &mono, AV_SAMPLE_FMT_FLT, kRate, &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0,
                          nullptr) < 0 ||
      swr_set_matrix(rawResampler, mean.data(), channels) < 0 || swr_init(rawResampler) < 0) {
    // The resampler is not yet owned by a unique_ptr, so it is freed here by hand before throwing.
    swr_free(&rawResampler);
    throw Gemma4AudioFileError(Code::decodeFailed, "cannot convert the audio of " + name + " to 16 kHz mono");
  }
  std::unique_ptr<SwrContext, ResamplerCloser> resampler(rawResampler);

  Gemma4AudioClip clip;
  // The stream's own duration comes first, e.g. 480000 ticks at a 1/16000 time base give 30 s;
  // otherwise the container's, counted in AV_TIME_BASE units.
  if (audio->duration > 0 && audio->time_base.den > 0) clip.duration = double(audio->duration) * av_q2d(audio->time_base);
  else if (format->duration > 0) clip.duration = double(format->duration) / AV_TIME_BASE;
  // With the default 31 s this is 496000 samples.
  const size_t limit = size_t(maxSeconds * kRate);

  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  // swr_get_out_samples bounds what one convert call can emit, buffered samples included; the clip
  // grows by that bound and shrinks back to what was produced. A null frame flushes the samples
  // the resampler still holds.
  auto convert = [&](const AVFrame* in) {
    const int room = swr_get_out_samples(resampler.get(), in ? in->nb_samples : 0);
    if (room <= 0) return;
    const size_t at = clip.samples.size();
    clip.samples.resize(at + size_t(room));
    uint8_t* out = reinterpret_cast<uint8_t*>(clip.samples.data() + at);
    const int got = swr_convert(resampler.get(), &out, room, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in ? in->nb_samples : 0);
    if (got < 0) throw Gemma4AudioFileError(Code::decodeFailed, "cannot convert the audio of " + name + ": " + avText(got));
    clip.samples.resize(at + size_t(got));
  };
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      convert(frame.get());
      av_frame_unref(frame.get());
    }
  };
  bool sawData = false;
  // Reading stops at the limit or at the first read failure, end of file and errors alike.
  while (clip.samples.size() < limit) {
    const int rc = av_read_frame(format.get(), packet.get());
    if (rc < 0) break;
    if (packet->stream_index == stream) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      // A rejected packet throws only before any packet was accepted; after that, failing packets
      // are skipped, and EAGAIN never throws.
      if (sent < 0 && sent != AVERROR(EAGAIN) && !sawData)
        throw Gemma4AudioFileError(Code::decodeFailed, "cannot decode " + name + ": " + avText(sent));
      sawData = sawData || sent >= 0;
      drain();
    }
    av_packet_unref(packet.get());
  }
  // Only a clip short of the limit is flushed: the null packet releases the decoder's delayed
  // frames, then the null frame drains the resampler.
  if (clip.samples.size() < limit) {
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    convert(nullptr);
  }
  // The last frame can overshoot, so the clip is cut to exactly limit samples.
  if (clip.samples.size() > limit) clip.samples.resize(limit);
  // Without a duration in the file, the length is taken from the decoded samples.
  if (clip.duration <= 0) clip.duration = double(clip.samples.size()) / kRate;
  return clip;
}

}  // namespace parlwise::gemma4
