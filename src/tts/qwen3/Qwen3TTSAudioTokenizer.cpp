/*
 * Decodes the codec's code frames into audio with a CoreML decoder. It also turns reference audio
 * into codes with an encoder, and into a speaker embedding with a speaker encoder. load builds the
 * decoder at once; the encoder, the speaker encoder and the mel extractor are built on first use
 * under lazyLoads_. Long code sequences are decoded in overlapping full windows joined by a
 * crossfade. Short sequences may run on shorter window graphs, but only once a single comparison
 * against the full window shows the two agree. That verdict is stored beside the compiled decoder,
 * so later loads skip the comparison.
 */
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ml/Threads.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/Model.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSCodecLog.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "tts/qwen3/Qwen3TTSSpeakerMelExtractor.h"
#include "tts/qwen3/Qwen3TTSWindowVerdict.h"

PARLWISE_DEFINE_LOG(lcQwen3TTSAudioTok, "TTS/Qwen3/AudioTok")

namespace parlwise {
namespace {

constexpr int kSpeakerMelFrames = 1500;  // 16 s

// `role` names the model in the log lines: "" (the decoder), "Encoder ", "Speaker Encoder ".
// The decoder's graphs kept for the window lengths met: a full window's (about 1.2 GB of working
// memory) and a streamed chunk's fit; others beyond that are let go and built again when met.
constexpr size_t kKeptWindowGraphBytes = size_t(1536) << 20;

// `compiledPath` receives the compiled folder it loaded when given. `windowed`: a model run at
// the window lengths it meets, which builds no full-size graph at load and bounds its graphs.
std::unique_ptr<coreml::Model> loadCodecModel(const char* package, const QString& weightsDir, const QString& role,
                                              QString* compiledPath = nullptr, bool windowed = false) {
  const QString path = Qwen3TTSAudioTokenizer::locatePackage(QString::fromLatin1(package), weightsDir);
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Tokenizer] loading %sCoreML: %s", qPrintable(role), qPrintable(path));
  const QString compiled = Qwen3TTSAudioTokenizer::compiledModelPath(path);
  if (compiledPath) *compiledPath = compiled;
  coreml::ModelConfiguration configuration;
  configuration.computeUnits = coreml::ComputeUnits::all;
  configuration.threads = ml::computeThreads();
  // A windowed model builds no graph at load and limits the memory its kept graphs use, so a graph
  // for each window length is built the first time that length is run.
  if (windowed) {
    configuration.graphAtLoad = false;
    configuration.keptGraphBytes = kKeptWindowGraphBytes;
  }
  auto model = coreml::Model::load(compiled.toStdString(), configuration);
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Tokenizer] %s", qPrintable(role.isEmpty() ? QStringLiteral("loaded") : role + "loaded"));
  return model;
}

// Codes are stored codebook-major, one row per codebook holding one code per frame. Only the row
// count and a non-empty first row are checked, and callers return empty audio instead of throwing
// when this fails.
bool decodable(const Qwen3TTSCodes& codes) {
  return codes.size() == size_t(Qwen3TTSAudioTokenizer::kCodebooks) && !codes[0].empty();
}

double millisecondsOf(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The first `count` elements of a float output, in storage order.
std::vector<float> leadingFloats(const coreml::MultiArray& array, int64_t count) {
  // The fast path copies straight out of contiguous Float32 storage; any other type or layout is
  // converted in full and then cut. count must not exceed the array's element count: runWindow
  // checks this, and speakerEmbedding passes count() itself.
  if (array.dataType() == coreml::MultiArrayDataType::Float32 && array.isContiguous()) {
    const auto* data = static_cast<const float*>(array.dataPointer());
    return std::vector<float>(data, data + count);
  }
  std::vector<float> all = array.toFloats();
  all.resize(size_t(count));
  return all;
}

// The decoder's window of codes, zeros beyond the frames a caller writes.
coreml::MultiArray decoderInput(int windowFrames = Qwen3TTSAudioTokenizer::kWindowFrames) {
  return coreml::MultiArray({1, windowFrames, Qwen3TTSAudioTokenizer::kCodebooks}, coreml::MultiArrayDataType::Int32);
}

// Windows come in a few lengths, each a graph of its own kept by the model.
int shortWindowFrames(int frames) {
  // Rounds a frame count up to the next kept length: 37 frames use 50, 300 use 300, and anything
  // above 400 uses the full window.
  for (int length : {25, 50, 100, 200, 300, 400})
    if (frames <= length) return length;
  return Qwen3TTSAudioTokenizer::kWindowFrames;
}

struct WindowAgreement {
  bool agrees = false;
  double worstFrameError = 0;  // the largest frame's RMS difference over the RMS of all samples
};

// Equal but for rounding in every frame: a decoder that looks ahead differs most in the last.
WindowAgreement compareWindows(const std::vector<float>& full, const std::vector<float>& shorter, int samplesPerFrame) {
  // Outputs of different lengths never agree. For example, an overall RMS of 0.1 and a worst-frame
  // RMS difference of 0.0005 give 0.005, which is within the 1% limit. The 1e-4 floor stops
  // near-silent audio from dividing by almost zero, and a partial last frame is measured over its
  // own samples only.
  if (shorter.size() != full.size()) return {};
  double energy = 0;
  for (float v : full) energy += double(v) * v;
  const double signal = std::sqrt(energy / double(std::max<size_t>(full.size(), 1)));
  double worst = 0;
  for (size_t begin = 0; begin < full.size(); begin += size_t(samplesPerFrame)) {
    const size_t end = std::min(full.size(), begin + size_t(samplesPerFrame));
    double error = 0;
    for (size_t i = begin; i < end; ++i) error += (double(full[i]) - shorter[i]) * (double(full[i]) - shorter[i]);
    worst = std::max(worst, std::sqrt(error / double(end - begin)));
  }
  const double relative = worst / std::max(signal, 1e-4);
  return {relative <= 1e-2, relative};
}

QString shapeList(const std::vector<int64_t>& shape) {
  QStringList dims;
  for (int64_t d : shape) dims << QString::number(d);
  return QLatin1Char('[') + dims.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

Qwen3TTSAudioTokenizer::Qwen3TTSAudioTokenizer(std::unique_ptr<coreml::Model> decoder, QString weightsDir, QString compiledDecoder)
    : decoder_(std::move(decoder)), weightsDir_(std::move(weightsDir)), compiledDecoder_(std::move(compiledDecoder)) {}

Qwen3TTSAudioTokenizer::~Qwen3TTSAudioTokenizer() = default;

std::unique_ptr<Qwen3TTSAudioTokenizer> Qwen3TTSAudioTokenizer::load(const QString& weightsDir) {
  QString compiled;
  auto decoder = loadCodecModel(Qwen3TTSModelCache::kDecoderPackage, weightsDir, QString(), &compiled, true);
  bool shorter = true;
  // If the decoder rejects allowShorter, short windows are never tried. A stored verdict is read
  // only when shorter inputs are accepted; without one the state is left as constructed, and
  // decodeWindow's untried check then runs the trial.
  try {
    decoder->allowShorter("audio_codes", 1);
  } catch (const coreml::CoreMLError&) {
    shorter = false;  // an input declared otherwise keeps its windows
  }
  const std::optional<Qwen3TTSWindowVerdict> verdict = shorter ? Qwen3TTSWindowVerdicts::read(compiled) : std::nullopt;
  const bool fitted = verdict == Qwen3TTSWindowVerdict::agree;
  // The window graph the first decode takes is built here, on the loading worker, not in the
  // first synthesis, whose first audio would wait for it: the full window, or where windows are
  // known to fit, a first streamed chunk's.
  decoder->prepare(coreml::FeatureProvider{{"audio_codes", decoderInput(fitted ? shortWindowFrames(1) : kWindowFrames)}});
  std::unique_ptr<Qwen3TTSAudioTokenizer> codec(new Qwen3TTSAudioTokenizer(std::move(decoder), weightsDir, compiled));
  if (!shorter) {
    codec->shortWindows_ = ShortWindows::refused;
  } else if (verdict) {
    codec->shortWindows_ = fitted ? ShortWindows::agree : ShortWindows::refused;
    qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 windows] an earlier check of this decoder found that %s",
           fitted ? "windows fit the frames" : "full windows are needed");
  }
  return codec;
}

coreml::Model& Qwen3TTSAudioTokenizer::encoderModel() {
  // The lock makes concurrent first callers load the model only once.
  std::lock_guard lock(lazyLoads_);
  // A failed load leaves it empty, so the next encode tries again.
  if (!encoder_) encoder_ = loadCodecModel(Qwen3TTSModelCache::kEncoderPackage, weightsDir_, QStringLiteral("Encoder "));
  return *encoder_;
}

coreml::Model& Qwen3TTSAudioTokenizer::speakerEncoderModel() {
  std::lock_guard lock(lazyLoads_);
  if (!speakerEncoder_)
    speakerEncoder_ = loadCodecModel(Qwen3TTSModelCache::kSpeakerEncoderPackage, weightsDir_, QStringLiteral("Speaker Encoder "));
  return *speakerEncoder_;
}

const Qwen3TTSSpeakerMelExtractor& Qwen3TTSAudioTokenizer::speakerMelExtractor() {
  std::lock_guard lock(lazyLoads_);
  if (!speakerMelExtractor_) speakerMelExtractor_ = std::make_unique<Qwen3TTSSpeakerMelExtractor>();
  return *speakerMelExtractor_;
}

// Frames from startFrame on are written frame-major, at cell t*kCodebooks+k, which is the
// transpose of the codebook-major codes. The decoder returns audio for the whole window, padding
// included, so only the first frameCount*kSamplesPerFrame samples are kept, and fewer samples than
// that is an error.
std::vector<float> Qwen3TTSAudioTokenizer::runWindow(const Qwen3TTSCodes& codes, int startFrame, int frameCount, int windowFrames) {
  coreml::MultiArray input = decoderInput(windowFrames);
  auto* cells = static_cast<int32_t*>(input.dataPointer());
  for (int t = 0; t < frameCount; ++t)
    for (int k = 0; k < kCodebooks; ++k) cells[t * kCodebooks + k] = codes[k][size_t(startFrame + t)];
  const coreml::FeatureProvider output = decoder_->prediction(coreml::FeatureProvider{{"audio_codes", input}});
  decoder_->restThreads();  // a streamed chunk's talker resumes at once
  const coreml::MultiArray* values = output.multiArray("audio_values");
  if (!values) throw TTSError::invalidResponse(QStringLiteral("CoreML output missing audio_values"));
  const int64_t expected = int64_t(frameCount) * kSamplesPerFrame;
  if (values->count() < expected)
    throw TTSError::invalidResponse(QStringLiteral("CoreML output size mismatch: expected %1, got %2").arg(expected).arg(values->count()));
  return leadingFloats(*values, expected);
}

std::vector<float> Qwen3TTSAudioTokenizer::decodeWindow(const Qwen3TTSCodes& codes, int startFrame, int frameCount) {
  // Once agreement is known, only the rounded-up short window runs. Otherwise the full window is
  // decoded and returned, even on the call that runs the trial. The trial runs only while the
  // state is untried and only when rounding gives a length shorter than the full window.
  if (shortWindows_ == ShortWindows::agree) return runWindow(codes, startFrame, frameCount, shortWindowFrames(frameCount));
  std::vector<float> full = runWindow(codes, startFrame, frameCount, kWindowFrames);
  if (shortWindows_ == ShortWindows::untried && shortWindowFrames(frameCount) < kWindowFrames)
    judgeShortWindows(codes, startFrame, frameCount, full);
  return full;
}

void Qwen3TTSAudioTokenizer::judgeShortWindows(const Qwen3TTSCodes& codes, int startFrame, int frameCount, const std::vector<float>& full) {
  // decodeWindow reads shortWindows_ without this lock, so the state is checked again here and
  // only the first of several racing callers runs the trial. If the short window fails to run, the
  // refusal is not written as a verdict, so the next load tries again.
  std::lock_guard lock(shortWindowsCheck_);
  if (shortWindows_ != ShortWindows::untried) return;
  // No zero frame after the last: a decoder that reads later frames differs at the end.
  const int windowFrames = frameCount;
  std::vector<float> shorter;
  try {
    shorter = runWindow(codes, startFrame, frameCount, windowFrames);
  } catch (const std::exception& e) {
    shortWindows_ = ShortWindows::refused;
    qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 windows] a %d-frame window cannot run (%s): full windows kept", windowFrames, e.what());
    return;
  }
  const WindowAgreement agreement = compareWindows(full, shorter, kSamplesPerFrame);
  shortWindows_ = agreement.agrees ? ShortWindows::agree : ShortWindows::refused;
  if (!Qwen3TTSWindowVerdicts::write(compiledDecoder_, agreement.agrees ? Qwen3TTSWindowVerdict::agree : Qwen3TTSWindowVerdict::differ))
    qCWarning(lcQwen3TTSAudioTok, "[TTS/Qwen3 windows] the verdict could not be kept beside the decoder: the next load checks again");
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 windows] a %d-frame window %s the full one (largest frame error %.2g of the signal)%s", windowFrames,
         agreement.agrees ? "agrees with" : "differs from", agreement.worstFrameError,
         agreement.agrees ? ": windows fit the frames from now on" : ": full windows kept");
}

// One window or less is decoded in a single pass. Longer input takes windows of up to
// kWindowFrames frames, starting every kWindowHopFrames frames. With, say, a 500-frame window and
// a 400-frame hop, 1000 frames decode at starts 0, 400 and 800 with 500, 500 and 200 valid frames.
// Each window writes over the earlier one from its own start, apart from the blended fade.
Qwen3TTSAudio Qwen3TTSAudioTokenizer::decode(const Qwen3TTSCodes& codes) {
  if (!decodable(codes)) return {};
  const int total = int(codes[0].size());
  if (total <= kWindowFrames) {
    qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 decode] one-shot frames=%d", total);
    return {decodeWindow(codes, 0, total), kSampleRate};
  }
  std::vector<float> output(size_t(total) * kSamplesPerFrame, 0.0f);
  int start = 0, remaining = total;
  bool first = true;
  while (true) {
    const int valid = std::min(remaining, kWindowFrames);
    qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 decode] chunk start=%d valid=%d total=%d", start, valid, total);
    const std::vector<float> window = decodeWindow(codes, start, valid);
    float* out = output.data() + size_t(start) * kSamplesPerFrame;
    size_t copied = 0;
    if (!first) {
      // The earlier window fades out linearly while this one fades in.
      const size_t fade = std::min(window.size(), size_t(kCrossfadeSamples));
      for (size_t k = 0; k < fade; ++k) {
        // At k=0 the earlier sample is kept whole; with a 4-sample fade the new window's weights
        // are 0, 0.25, 0.5 and 0.75.
        const float w = float(k) / float(fade);
        out[k] = (1.0f - w) * out[k] + w * window[k];
      }
      copied = fade;
    }
    std::copy(window.begin() + long(copied), window.end(), out + copied);
    // The window that reaches the end stops the loop; the start check also stops it if a hop goes
    // past the last frame.
    if (remaining <= kWindowFrames) break;
    start += kWindowHopFrames;
    if (start >= total) break;
    first = false;
    remaining = total - start;
  }
  return {std::move(output), kSampleRate};
}

// Each chunk is decoded on its own from frame 0 with no crossfade, so it must fit in one window.
Qwen3TTSAudio Qwen3TTSAudioTokenizer::decodeStreamingChunk(const Qwen3TTSCodes& codes) {
  if (!decodable(codes)) return {};
  const int frames = int(codes[0].size());
  if (frames > kWindowFrames)
    throw TTSError::invalidResponse(QStringLiteral("streaming chunk too large: %1 frames").arg(frames));
  return {decodeWindow(codes, 0, frames), kSampleRate};
}

// Audio is resampled to the codec rate when needed and cut to kEncoderSamples, and less than one
// frame of samples is refused. The encoder returns its full frame count, but only floor(used /
// kSamplesPerFrame) frames are kept, so 2.5 frames of audio give 2 frames of codes. Codes are read
// at k*kEncoderFrames+t: directly for contiguous Int32, otherwise through intAt.
Qwen3TTSCodes Qwen3TTSAudioTokenizer::encode(const std::vector<float>& samples, int sampleRate) {
  const std::vector<float> resampled = sampleRate == kSampleRate ? samples : resampleTo24kHz(samples, sampleRate);
  const int64_t used = std::min<int64_t>(int64_t(resampled.size()), kEncoderSamples);
  if (resampled.size() < size_t(kSamplesPerFrame))
    throw TTSError::invalidResponse(QStringLiteral("reference audio is shorter than 1 frame (%1 samples / 80ms)").arg(kSamplesPerFrame));
  coreml::Model& encoder = encoderModel();
  coreml::MultiArray input({1, 1, kEncoderSamples}, coreml::MultiArrayDataType::Float32);
  std::memcpy(input.dataPointer(), resampled.data(), size_t(used) * sizeof(float));
  const coreml::FeatureProvider output = encoder.prediction(coreml::FeatureProvider{{"audio_samples", input}});
  const coreml::MultiArray* codes = output.multiArray("audio_codes");
  if (!codes) throw TTSError::invalidResponse(QStringLiteral("Encoder CoreML output missing audio_codes"));
  if (codes->shape() != std::vector<int64_t>{1, kCodebooks, kEncoderFrames})
    throw TTSError::invalidResponse(QStringLiteral("Encoder output shape mismatch: expected [1,16,%1], got %2")
                                        .arg(kEncoderFrames)
                                        .arg(shapeList(codes->shape())));
  const int frames = int(used / kSamplesPerFrame);
  Qwen3TTSCodes rows(kCodebooks, std::vector<int32_t>(size_t(frames)));
  const bool direct = codes->dataType() == coreml::MultiArrayDataType::Int32 && codes->isContiguous();
  const auto* data = static_cast<const int32_t*>(codes->dataPointer());
  for (int k = 0; k < kCodebooks; ++k)
    for (int t = 0; t < frames; ++t) {
      const int64_t index = int64_t(k) * kEncoderFrames + t;
      rows[k][t] = direct ? data[index] : codes->intAt(index);
    }
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 encode] samples=%lld (src=%zu/%dHz) → frames=%d", qint64(used), samples.size(),
         sampleRate, frames);
  return rows;
}

// The audio is reflect-padded and turned into a magnitude spectrogram; its size divided by kBins
// gives the frame count, and those frames become a log-mel spectrogram. Zero frames throws, but
// only after the timing is taken. At most kSpeakerMelFrames frames go into the model input, so
// longer audio is cut. The whole embedding is returned, and its L2 norm is only logged.
std::vector<float> Qwen3TTSAudioTokenizer::speakerEmbedding(const std::vector<float>& samples, int sampleRate) {
  const std::vector<float> audio = sampleRate == kSampleRate ? samples : resampleTo24kHz(samples, sampleRate);
  if (audio.empty()) throw TTSError::invalidResponse(QStringLiteral("empty audio for speaker embedding"));

  QElapsedTimer melTimer;
  melTimer.start();
  const Qwen3TTSSpeakerMelExtractor& extractor = speakerMelExtractor();
  const std::vector<float> magnitudes = extractor.magnitudeSpectrogram(Qwen3TTSSpeakerMelExtractor::reflectPad(audio));
  const int frames = magnitudes.size() >= size_t(Qwen3TTSSpeakerMelExtractor::kBins)
                         ? int(magnitudes.size() / Qwen3TTSSpeakerMelExtractor::kBins)
                         : 0;
  const std::vector<float> mel = frames > 0 ? extractor.logMelSpectrogram(magnitudes, frames) : std::vector<float>();
  const double melMs = millisecondsOf(melTimer);
  if (frames == 0) throw TTSError::invalidResponse(QStringLiteral("mel extraction returned 0 frames"));
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Speaker] mel extract: samples=%zu, frames=%d (cap=%d), elapsed=%.1fms", audio.size(),
         frames, kSpeakerMelFrames, melMs);

  constexpr int kMels = Qwen3TTSSpeakerMelExtractor::kMels;
  coreml::MultiArray input({1, kSpeakerMelFrames, kMels}, coreml::MultiArrayDataType::Float32);
  std::memcpy(input.dataPointer(), mel.data(), size_t(std::min(frames, kSpeakerMelFrames)) * kMels * sizeof(float));

  coreml::Model& model = speakerEncoderModel();
  QElapsedTimer inferTimer;
  inferTimer.start();
  const coreml::FeatureProvider output = model.prediction(coreml::FeatureProvider{{"mels", input}});
  const coreml::MultiArray* embedding = output.multiArray("speaker_embedding");
  if (!embedding) throw TTSError::invalidResponse(QStringLiteral("Speaker encoder output missing speaker_embedding"));
  std::vector<float> vector = leadingFloats(*embedding, embedding->count());
  double squares = 0;
  for (float v : vector) squares += double(v) * v;
  qCInfo(lcQwen3TTSAudioTok, "[TTS/Qwen3 Speaker] embedding extracted: dim=%zu, L2_norm=%.4f, infer=%.1fms", vector.size(),
         std::sqrt(squares), millisecondsOf(inferTimer));
  return vector;
}

}  // namespace parlwise
