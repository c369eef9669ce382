/*
 * Encodes a still picture and a WAV's audio into one MP4 with FFmpeg, in a single blocking pass.
 * Pass::run opens the WAV and its decoder first, then the MP4 with its H.264 and AAC encoders. It
 * writes the picture, streams the decoded audio through a converter and a FIFO into the AAC
 * encoder, flushes both encoders and finishes the file. Every FFmpeg object is owned by a
 * unique_ptr with a matching closer, so a throw at any step frees whatever was opened. The job's
 * abort flag is polled between steps and is also FFmpeg's interrupt callback.
 */
#include "readaloud/export/StillVideoWriter.h"

#include <QFileInfo>
#include <cmath>
#include <mutex>

#include "readaloud/export/TTSVideoExporter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace parlwise::still_video {

namespace {

using Error = TTSVideoExportError;

// Turns a negative FFmpeg status into text, using a buffer of the size FFmpeg allows for such
// messages.
QString avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// Closes the file only for formats that use one (AVFMT_NOFILE unset), then frees the context
// together with its streams.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (!(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FifoCloser {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

// FFmpeg polls this during blocking I/O, and a nonzero result makes the call give up. A null flag,
// as with a job that has no abort pointer, never interrupts.
int interruptRequested(void* opaque) {
  auto* flag = static_cast<std::atomic<bool>*>(opaque);
  return flag && flag->load() ? 1 : 0;
}

// The interrupt callback is set before opening, so the open and the stream probe can also be cut
// short. Input takes ownership only once the open has succeeded.
Input openInput(const QString& path, const AVIOInterruptCB* interrupt) {
  AVFormatContext* context = avformat_alloc_context();
  if (!context) throw TTSMediaFileError(QStringLiteral("Out of memory while opening “%1”.").arg(QFileInfo(path).fileName()));
  if (interrupt) context->interrupt_callback = *interrupt;
  const QByteArray name = QFile::encodeName(path);
  int status = avformat_open_input(&context, name.constData(), nullptr, nullptr);  // frees on failure
  if (status < 0) {
    throw TTSMediaFileError(
        QStringLiteral("The file “%1” couldn't be opened: %2").arg(QFileInfo(path).fileName(), avErrorText(status)));
  }
  Input input(context);
  // Probes the streams so that codec parameters such as the sample rate, and the duration, are
  // filled in before they are used.
  status = avformat_find_stream_info(context, nullptr);
  if (status < 0) {
    throw TTSMediaFileError(
        QStringLiteral("The file “%1” couldn't be read: %2").arg(QFileInfo(path).fileName(), avErrorText(status)));
  }
  return input;
}

// Keeps the source rate when the encoder lists it or lists no rates at all; otherwise it returns
// 48000. For example, a 22050 Hz WAV whose rate is not in the list is encoded at 48000, and the
// converter resamples it.
int chooseSampleRate(const AVCodec* codec, int wanted) {
  if (!codec->supported_samplerates) return wanted;
  for (const int* rate = codec->supported_samplerates; *rate; ++rate) {
    if (*rate == wanted) return wanted;
  }
  return 48000;
}

// One open output with both encoders; every step checks the writer's status and the abort flag.
class Pass {
 public:
  // The interrupt callback holds the raw atomic pointer and job_ is only a reference, so the Job
  // must outlive the Pass.
  explicit Pass(const Job& job) : job_(job) { interrupt_ = {interruptRequested, job.abort.get()}; }

  // The audio input is opened first because the AAC encoder takes its rate and layout from the
  // decoder. Both encoders are flushed before the trailer so that their delayed packets land in
  // the file.
  void run() {
    openAudioInput();
    openOutput();
    writeVideo();
    writeAudio();
    flush(video_.get(), videoStream_);
    flush(audio_.get(), audioStream_);
    checkAbort();
    int status = av_write_trailer(output_.get());
    if (status < 0) throw Error::exportFailed(avErrorText(status));
    // Without this check, an I/O error left on the output context would go unnoticed.
    if (output_->pb && output_->pb->error < 0) throw Error::exportFailed(avErrorText(output_->pb->error));
    // Closing here, rather than in the deleter, turns an error while closing the file into an
    // export failure.
    status = avio_closep(&output_->pb);
    if (status < 0) throw Error::exportFailed(avErrorText(status));
  }

 private:
  void checkAbort() const {
    if (job_.abort && job_.abort->load()) throw Error::exportFailed(job_.abortDetail);
  }

  // An FFmpeg status during the pass: an early end reads as such, anything else as a failed writer.
  void check(int status) const {
    if (status >= 0) return;
    // An interrupted FFmpeg call fails with its own code, so the abort is checked first and its
    // detail is reported instead.
    checkAbort();
    throw Error::exportFailed(avErrorText(status));
  }

  void openAudioInput() {
    input_ = openInput(job_.wavPath, &interrupt_);
    audioIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audioIndex_ < 0) throw Error::missingAudioTrack();
    const AVCodecParameters* parameters = input_->streams[audioIndex_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) throw Error::compositionFailed(QStringLiteral("no decoder for the audio track"));
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), parameters) < 0 ||
        avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
      throw Error::compositionFailed(QStringLiteral("audio decoder failed to open"));
    }
    // A layout that gives only a channel count is replaced by the default layout for that count,
    // so the encoder and the converter, which copy it, get named channels.
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = decoder_->ch_layout.nb_channels;
      av_channel_layout_uninit(&decoder_->ch_layout);
      av_channel_layout_default(&decoder_->ch_layout, channels);
    }
  }

  // The streams' parameters must be complete before the header is written, so both encoders are
  // opened before the file itself.
  void openOutput() {
    const QByteArray path = QFile::encodeName(job_.outputPath);
    AVFormatContext* context = nullptr;
    int status = avformat_alloc_output_context2(&context, nullptr, "mp4", path.constData());
    if (status < 0 || !context) throw Error::compositionFailed(avErrorText(status));
    output_.reset(context);
    output_->interrupt_callback = interrupt_;
    openVideoEncoder();
    openAudioEncoder();
    status = avio_open2(&output_->pb, path.constData(), AVIO_FLAG_WRITE, &interrupt_, nullptr);
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
    status = avformat_write_header(output_.get(), nullptr);
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
  }

  void openVideoEncoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) throw Error::compositionFailed(QStringLiteral("no H.264 encoder"));
    videoStream_ = avformat_new_stream(output_.get(), nullptr);
    video_.reset(avcodec_alloc_context3(codec));
    if (!videoStream_ || !video_) throw Error::compositionFailed(QStringLiteral("addMutableTrack(video) failed"));
    video_->width = TTSVideoExporter::kWidth;
    video_->height = TTSVideoExporter::kHeight;
    video_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One time-base unit per frame, so a frame's pts is its frame number.
    video_->time_base = {1, TTSVideoExporter::kTimeScale};
    video_->framerate = {TTSVideoExporter::kTimeScale, 1};
    video_->max_b_frames = 0;
    video_->gop_size = 600;
    // When the format asks for a global header, the encoder must put its codec setup into
    // extradata for the file header.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A single picture: spend the bits on its quality.
    av_opt_set(video_->priv_data, "preset", "medium", 0);
    av_opt_set(video_->priv_data, "tune", "stillimage", 0);
    av_opt_set(video_->priv_data, "crf", "16", 0);
    int status = avcodec_open2(video_.get(), codec, nullptr);
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
    status = avcodec_parameters_from_context(videoStream_->codecpar, video_.get());
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
    videoStream_->time_base = video_->time_base;
  }

  void openAudioEncoder() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw Error::compositionFailed(QStringLiteral("no AAC encoder"));
    audioStream_ = avformat_new_stream(output_.get(), nullptr);
    audio_.reset(avcodec_alloc_context3(codec));
    if (!audioStream_ || !audio_) throw Error::compositionFailed(QStringLiteral("addMutableTrack(audio) failed"));
    // Uses the encoder's first listed sample format, or planar float when it lists none.
    audio_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    audio_->sample_rate = chooseSampleRate(codec, decoder_->sample_rate);
    av_channel_layout_copy(&audio_->ch_layout, &decoder_->ch_layout);
    // 128 kbit/s per channel, so a stereo WAV gets 256000.
    audio_->bit_rate = 128000LL * audio_->ch_layout.nb_channels;
    // Audio timestamps count samples.
    audio_->time_base = {1, audio_->sample_rate};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int status = avcodec_open2(audio_.get(), codec, nullptr);
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
    status = avcodec_parameters_from_context(audioStream_->codecpar, audio_.get());
    if (status < 0) throw Error::compositionFailed(avErrorText(status));
    audioStream_->time_base = audio_->time_base;
  }

  Frame pictureFrame() const {
    const QImage& picture = job_.picture;
    // Only a picture of exactly the encoder's size is accepted, because the swscale step below
    // converts colour and never resizes.
    if (picture.isNull() || picture.width() != video_->width || picture.height() != video_->height) {
      throw Error::imageGenerationFailed();
    }
    // Premultiplied ARGB32 is BGRA in memory on little-endian machines; the picture is opaque.
    const QImage bgra = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Frame frame(av_frame_alloc());
    if (!frame) throw Error::imageGenerationFailed();
    frame->format = video_->pix_fmt;
    frame->width = video_->width;
    frame->height = video_->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw Error::imageGenerationFailed();
    std::unique_ptr<SwsContext, SwsCloser> scaler(sws_getContext(bgra.width(), bgra.height(), AV_PIX_FMT_BGRA,
                                                                  frame->width, frame->height, AV_PIX_FMT_YUV420P,
                                                                  SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) throw Error::imageGenerationFailed();
    const uint8_t* source[1] = {bgra.constBits()};
    const int stride[1] = {static_cast<int>(bgra.bytesPerLine())};
    sws_scale(scaler.get(), source, stride, 0, bgra.height(), frame->data, frame->linesize);
    return frame;
  }

  // The one picture at time zero and again at the last frame time, so that it lasts the whole video.
  void writeVideo() {
    Frame frame = pictureFrame();
    // The frame count is the rounded product of seconds and time scale, at least 1. For example,
    // 2.5 s at 30 units per second gives 75 frames and a last pts of 74, while 0 s still gives one
    // frame.
    const int64_t frames = std::max<int64_t>(1, std::llround(job_.videoSeconds * TTSVideoExporter::kTimeScale));
    lastVideoPts_ = frames - 1;
    frame->pts = 0;
    encode(video_.get(), videoStream_, frame.get());
    // A one-frame video sends the picture only once.
    if (lastVideoPts_ > 0) {
      frame->pts = lastVideoPts_;
      encode(video_.get(), videoStream_, frame.get());
    }
  }

  void writeAudio() {
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo(
        av_audio_fifo_alloc(audio_->sample_fmt, audio_->ch_layout.nb_channels, audio_->frame_size > 0 ? audio_->frame_size : 1024));
    SwrContext* rawResampler = nullptr;
    // The converter maps the decoder's layout, format and rate to those of the encoder.
    if (!fifo || swr_alloc_set_opts2(&rawResampler, &audio_->ch_layout, audio_->sample_fmt, audio_->sample_rate,
                                     &decoder_->ch_layout, decoder_->sample_fmt, decoder_->sample_rate, 0,
                                     nullptr) < 0) {
      throw Error::compositionFailed(QStringLiteral("audio converter failed"));
    }
    std::unique_ptr<SwrContext, SwrCloser> resampler(rawResampler);
    check(swr_init(resampler.get()));

    Packet packet(av_packet_alloc());
    Frame decoded(av_frame_alloc());
    if (!packet || !decoded) throw Error::exportFailed(QStringLiteral("out of memory"));
    auto convert = [&](const AVFrame* in) {
      // swr_get_out_samples bounds what the next call can return, including samples still buffered
      // in the converter. With no input it covers only those, so convert(nullptr) drains them.
      const int capacity = swr_get_out_samples(resampler.get(), in ? in->nb_samples : 0);
      if (capacity <= 0) return;
      Frame converted = audioFrame(capacity);
      const int produced = swr_convert(resampler.get(), converted->data, capacity,
                                       in ? const_cast<const uint8_t**>(in->extended_data) : nullptr,
                                       in ? in->nb_samples : 0);
      check(produced);
      if (produced > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), produced) < produced) {
        throw Error::exportFailed(QStringLiteral("audio buffer failed"));
      }
    };
    auto receiveAll = [&] {
      while (true) {
        const int status = avcodec_receive_frame(decoder_.get(), decoded.get());
        // EAGAIN means the decoder needs another packet; EOF comes after the final flush.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        check(status);
        convert(decoded.get());
        av_frame_unref(decoded.get());
      }
    };
    while (true) {
      checkAbort();
      // Packets of other streams are skipped. The FIFO is drained after every packet, so less than
      // one encoder frame stays in it between reads.
      const int status = av_read_frame(input_.get(), packet.get());
      if (status == AVERROR_EOF) break;
      if (status < 0) {
        // A read cut short by the abort flag reports the abort rather than a read error.
        checkAbort();
        throw TTSMediaFileError(QStringLiteral("The file “%1” couldn't be read: %2")
                                    .arg(QFileInfo(job_.wavPath).fileName(), avErrorText(status)));
      }
      if (packet->stream_index == audioIndex_) {
        check(avcodec_send_packet(decoder_.get(), packet.get()));
        receiveAll();
      }
      av_packet_unref(packet.get());
      drainFifo(fifo.get(), false);
    }
    // A null packet makes the decoder drain. receiveAll fetches what the decoder still held,
    // convert(nullptr) empties the converter, and the last drain encodes whatever is left in the
    // FIFO.
    check(avcodec_send_packet(decoder_.get(), nullptr));
    receiveAll();
    convert(nullptr);
    drainFifo(fifo.get(), true);
  }

  Frame audioFrame(int samples) const {
    Frame frame(av_frame_alloc());
    if (!frame) throw Error::exportFailed(QStringLiteral("out of memory"));
    frame->nb_samples = samples;
    frame->format = audio_->sample_fmt;
    frame->sample_rate = audio_->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &audio_->ch_layout);
    check(av_frame_get_buffer(frame.get(), 0));
    return frame;
  }

  // Feeds the encoder whole frames; at the end also the rest, as a short frame where the encoder
  // takes one, else padded with silence.
  void drainFifo(AVAudioFifo* fifo, bool atEnd) {
    const int frameSize = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    // During the read loop only whole frames leave the FIFO, and at the end the rest does too. For
    // example, with a frame size of 1024 and 2500 samples left, frames of 1024, 1024 and then 452
    // samples are sent.
    while (av_audio_fifo_size(fifo) >= frameSize || (atEnd && av_audio_fifo_size(fifo) > 0)) {
      const int available = std::min(frameSize, av_audio_fifo_size(fifo));
      const bool shortAllowed = audio_->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
      Frame frame = audioFrame(shortAllowed ? available : frameSize);
      if (!shortAllowed) {
        // The whole frame is silenced first, and the read below overwrites only its first
        // available samples: 452 real samples followed by 572 of silence.
        av_samples_set_silence(frame->data, 0, frameSize, audio_->ch_layout.nb_channels, audio_->sample_fmt);
      }
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), available) < available) {
        throw Error::exportFailed(QStringLiteral("audio buffer failed"));
      }
      frame->pts = nextAudioPts_;
      // The pts counts only real samples, so after frames of 1024, 1024 and 452 samples it stands
      // at 2500.
      nextAudioPts_ += available;
      encode(audio_.get(), audioStream_, frame.get());
    }
  }

  void encode(AVCodecContext* encoder, AVStream* stream, const AVFrame* frame) {
    checkAbort();
    // A null frame makes the encoder drain, which is how flush works.
    check(avcodec_send_frame(encoder, frame));
    Packet packet(av_packet_alloc());
    if (!packet) throw Error::exportFailed(QStringLiteral("out of memory"));
    // One sent frame may give no packet, one or several. EAGAIN means the encoder wants more
    // input, and EOF that a flush is complete.
    while (true) {
      const int status = avcodec_receive_packet(encoder, packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check(status);
      if (encoder == video_.get()) {
        // The first picture stands until the repeated one at the end, which lasts one frame.
        packet->duration = packet->pts == 0 && lastVideoPts_ > 0 ? lastVideoPts_ : 1;
      }
      // Packet times are converted from the encoder's time base to the stream's, which the muxer
      // may have changed while writing the header.
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The interleaving writer buffers packets to put the two streams in time order, so the file
      // is still interleaved even though all video is encoded before any audio.
      check(av_interleaved_write_frame(output_.get(), packet.get()));
    }
  }

  void flush(AVCodecContext* encoder, AVStream* stream) { encode(encoder, stream, nullptr); }

  const Job& job_;
  AVIOInterruptCB interrupt_{};
  Input input_;
  int audioIndex_ = -1;
  Codec decoder_;
  Output output_;
  Codec video_;
  Codec audio_;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  // The frame number of the repeated picture, or 0 when the picture is shown only once.
  int64_t lastVideoPts_ = 0;
  // The number of samples sent to the audio encoder so far, used as the next frame's pts.
  int64_t nextAudioPts_ = 0;
};

}  // namespace

void write(const Job& job) {
  // The encoders' own chatter (settings, statistics) would otherwise go to stderr on every export.
  static std::once_flag quiet;
  // Sets FFmpeg's process-wide log level once, on the first export.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  Pass(job).run();
}

double mediaDuration(const QString& path) {
  // No interrupt callback is given, so this open cannot be cut short.
  const Input input = openInput(path, nullptr);
  // The duration is in AV_TIME_BASE units (microseconds), so 2500000 gives 2.5 s; an unknown or
  // non-positive duration gives 0.
  if (input->duration == AV_NOPTS_VALUE || input->duration <= 0) return 0;
  const double seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  return std::isfinite(seconds) ? seconds : 0;
}

}  // namespace parlwise::still_video
