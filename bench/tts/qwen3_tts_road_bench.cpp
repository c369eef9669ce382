// The whole local synthesis road, text in and PCM out, through the real pipeline: the talker
// and code predictor of a checkpoint folder, then the codec decoder (a random program of the
// full codec's shapes, RandomDecoderProgram.h, taking the packages' 500-frame window) on every
// streamed chunk and on the final decode. Reported for the decoder's first synthesis ever, a
// later load's first and a later one: the real-time factor (synthesis time over speech time),
// the time to first audio (the first PCM chunk handed on; without streaming the whole
// synthesis), the talker's per-frame figures and the decode per second of speech; and the
// talker's cold and warm load (ColdWarmLoad.h).
//
//   qwen3_tts_road_bench <talker folder> [--threads N] [--frames N] [--chunk N]
//   (a full-size random folder with tokenizer files: bench/tts/make_full_size_talker.sh 0.6b|1.7b;
//    --chunk 0 turns streaming off; PARLWISE_TTS_WEIGHTS=bf16 runs the talker on its stored weights)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "../ColdWarmLoad.h"
#include "MachineLimits.h"
#include "RandomDecoderProgram.h"
#include "tts/qwen3/Qwen3TTSPipeline.h"

using namespace parlwise;

namespace {

// The lines that carry the per-stage figures, passed on to the terminal.
void keepFigures(QtMsgType, const QMessageLogContext&, const QString& message) {
  for (const char* key : {"per-frame:", "prefill forward:", "streaming chunk decoded", "decode done:", "SUMMARY", "[TTS/Qwen3 windows]"})
    if (message.contains(QLatin1String(key))) {
      std::fprintf(stderr, "  %s\n", qPrintable(message));
      return;
    }
}

struct Options {
  QString talker;
  int threads = 1;
  int frames = 100;
  int chunk = 25;
};

QCoro::Task<int> run(Options o) {
  QTemporaryDir codec;
  parlwise::bench::writeRandomDecoder(codec.filePath("Qwen3TTSDecoder.mlmodelc"), Qwen3TTSAudioTokenizer::kWindowFrames);
  QDir(codec.path()).mkpath("Qwen3TTSDecoder.mlpackage");  // found by the lookup, its compiled copy beside it
  // Loaded twice from links to the folder's files: the first load converts and keeps the
  // converted tensors there, the second maps them, and the given folder is never written.
  const parlwise::bench::ScratchCheckpoint scratch(o.talker.toStdString());
  const QString talker = QString::fromStdString(scratch.path().string());
  // Enough text that the step limit is the requested frame count.
  QString text;
  while (text.size() * 4 + 128 < o.frames + 40) text += QStringLiteral("The quick brown fox jumps over the lazy dog. ");
  QElapsedTimer clock;
  auto synthesize = [&](Qwen3TTSPipeline& pipeline, const char* which) -> QCoro::Task<> {
    pipeline.lm().setUniformSource([] { return 0.3; });  // far from the end-of-speech code: a fixed number of frames
    double firstChunkMs = -1;
    int chunks = 0;
    std::optional<int> chunkFrames;
    Qwen3TTSPipeline::ChunkCallback onChunk;
    if (o.chunk > 0) {
      chunkFrames = o.chunk;
      onChunk = [&](const std::vector<float>&, int) {
        if (chunks++ == 0) firstChunkMs = double(clock.nsecsElapsed()) / 1e6;
      };
    }
    clock.start();
    auto synthesis = pipeline.synthesize(text, QStringLiteral("en"), std::nullopt, std::nullopt, std::nullopt, o.frames,
                                         chunkFrames, onChunk);
    const Qwen3TTSPipeline::Output out = co_await std::move(synthesis);
    const double totalMs = double(clock.nsecsElapsed()) / 1e6;
    const double speechMs = double(out.samples.size()) * 1000.0 / out.sampleRate;
    const double frames = out.notes.at("audio_tokens").toDouble(), decodeMs = out.notes.at("decode_ms").toDouble();
    std::printf("%s: frames %.0f (%.2f s of speech), chunks %d of %d frames\n", which, frames, speechMs / 1000, chunks, o.chunk);
    std::printf("  talker + predictor %.1f ms per frame; final decode %.0f ms = %.3f s per second of speech\n",
                out.notes.at("lm_ms_per_frame").toDouble(), decodeMs, decodeMs / speechMs);
    std::printf("  RTF %.3f (synthesis %.0f ms), time to first audio %.0f ms%s\n", totalMs / speechMs, totalMs,
                firstChunkMs >= 0 ? firstChunkMs : totalMs,
                firstChunkMs >= 0 ? " (first chunk)" : " (no streaming: the whole synthesis)");
  };

  // The first synthesis of a decoder ever also checks that windows fitted to the frames agree
  // with the full one (Qwen3TTSAudioTokenizer.h) and keeps the verdict beside the decoder; a
  // later load's first synthesis takes it, and later ones decode only their frames.
  clock.start();
  auto coldLoading = Qwen3TTSPipeline::loadFrom(Qwen3TTSModelSize::large, talker, codec.path());
  std::shared_ptr<Qwen3TTSPipeline> cold = co_await std::move(coldLoading);
  const double coldMs = double(clock.nsecsElapsed()) / 1e6;
  co_await synthesize(*cold, "first synthesis of the decoder");
  cold.reset();
  clock.start();
  auto loading = Qwen3TTSPipeline::loadFrom(Qwen3TTSModelSize::large, talker, codec.path());
  std::shared_ptr<Qwen3TTSPipeline> pipeline = co_await std::move(loading);
  std::printf("load cold %.0f ms, warm %.0f ms (threads %d)\n", coldMs, double(clock.nsecsElapsed()) / 1e6, o.threads);
  co_await synthesize(*pipeline, "first synthesis after a later load");
  co_await synthesize(*pipeline, "later synthesis");
  parlwise::bench::printMachineLimits(parlwise::bench::probeMachine(o.threads));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <talker folder> [--threads N] [--frames N] [--chunk N]\n", argv[0]);
    return 2;
  }
  Options o;
  o.talker = QString::fromLocal8Bit(argv[1]);
  o.threads = threads;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--frames") o.frames = std::atoi(argv[i + 1]);
    if (opt == "--chunk") o.chunk = std::atoi(argv[i + 1]);
  }
  QTemporaryDir cache;  // the package lookup's cache root, away from the user's
  qputenv("QWEN3_TTS_CACHE_DIR", cache.path().toLocal8Bit());
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(keepFigures);
  int status = 1;
  auto whole = [&]() -> QCoro::Task<> {
    try {
      auto running = run(o);
      status = co_await std::move(running);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
    }
    QCoreApplication::exit(status);
  };
  std::optional<QCoro::Task<>> task;
  QTimer::singleShot(0, &app, [&] { task.emplace(whole()); });
  return app.exec() == 0 ? status : 1;
}
