// The parallel chunked form of the REST engine.
#include <QFile>
#include <deque>
#include <exception>
#include <vector>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "foundation/async/Lifetime.h"
#include "tts/records/TTSWav.h"
#include "tts/GeminiTTSEngine.h"

PARLWISE_DEFINE_LOG(lcGeminiStream, "TTS/GeminiStream")

namespace parlwise {
namespace {

// Bytes skipped at the start of a WAV file to reach the PCM data; a file of this size or smaller
// yields no PCM.
constexpr qsizetype kWAVHeaderBytes = 44;

// The requests in flight of one run. Finished requests queue up here and are taken one at a
// time by the run, which sleeps while none is there. Each request holds the group, so a run
// whose caller drops it mid-way leaves nothing dangling; the run cancels them as it goes.
struct ChunkGroup {
  struct Outcome {
    int index = 0;
    GeminiTTSEngine::ChunkAudio audio;
    std::exception_ptr error;
  };

  Lifetime lifetime;
  CancellationToken cancel;  // every request of the run
  std::deque<Outcome> finished;
  int inFlight = 0;
  // Set only while next() is suspended; run() swaps it for an empty function before calling it, so
  // each wake fires at most once even when several requests finish together.
  std::function<void()> wake;

  static void launch(const std::shared_ptr<ChunkGroup>& group, int index, const QString& text,
                     const GeminiTTSEngine::ChunkContext& context, Clock& clock) {
    // inFlight is raised before the request starts, so next() counts the request as pending even
    // if it finishes immediately.
    ++group->inFlight;
    run(group, index, text, context, clock);  // runs on by itself; the group collects its outcome
  }

  static QCoro::Task<> run(std::shared_ptr<ChunkGroup> group, int index, QString text,
                           GeminiTTSEngine::ChunkContext context, Clock& clock) {
    Outcome outcome;
    outcome.index = index;
    try {
      auto requesting = GeminiTTSEngine::synthesizeChunk(std::move(text), std::move(context), clock, group->cancel);
      outcome.audio = co_await std::move(requesting);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    // The outcome is queued before inFlight drops, so next() never sees an empty queue and nothing
    // in flight while a result is still pending.
    group->finished.push_back(std::move(outcome));
    --group->inFlight;
    if (auto w = std::exchange(group->wake, {})) w();
  }

  // The next finished request, or none when nothing is left in flight.
  QCoro::Task<std::optional<Outcome>> next() {
    // Sleeps only when nothing is queued but a request is still running; nullopt comes back only
    // once both are exhausted, which is how the run and drain() know they are done.
    if (finished.empty() && inFlight > 0) {
      Wake arrived(lifetime);
      wake = arrived.later();
      co_await arrived;
    }
    if (finished.empty()) co_return std::nullopt;
    Outcome outcome = std::move(finished.front());
    finished.pop_front();
    co_return outcome;
  }

  // Cancels what is still in flight and waits for it to end.
  QCoro::Task<> drain() {
    // Cancelling makes each pending request end with an error outcome; the loop throws those
    // outcomes away until nothing is left in flight.
    cancel.cancel();
    while (true) {
      auto waiting = next();
      if (!(co_await std::move(waiting))) break;
    }
  }
};

// Cancels the run's requests whichever way the run ends, its frame dropped included.
struct CancelOnExit {
  // Held as a const local in the run's frame, so leaving the frame in any way (return, throw or
  // destruction) cancels every request still running.
  CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

QByteArray pcmOfWAVFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray wav = file.readAll();
  // A file that cannot be opened gives empty PCM instead of an error, and so does a file of 44
  // bytes or fewer.
  return wav.size() > kWAVHeaderBytes ? wav.mid(kWAVHeaderBytes) : QByteArray();
}

}  // namespace

QCoro::Task<TTSResult> GeminiTTSEngine::synthesizeStreaming(TTSRequest request, int parallelism, int targetChunkSize,
                                                            int maxChunkSize, SampleRateHandler onSampleRate,
                                                            ChunkHandler onChunk, TextChunker chunker,
                                                            CancellationToken cancel) const {
  const ChunkContext context = resolveContext(request);
  const TTSEngineID id = config_.engineID;
  Clock& clock = *config_.clock;
  const Clock::TimePoint start = clock.now();
  const QStringList chunks = chunker(request.text, targetChunkSize, maxChunkSize);
  // The chunker is the caller's; the run requires only that it returns at least one chunk.
  if (chunks.isEmpty()) throw TTSError::invalidResponse(QStringLiteral("empty text after chunking"));

  // A single chunk goes through the one-shot path, so it is logged and measured as a one-shot
  // call. Its PCM is then handed to the handlers in one piece, read back from the written WAV
  // file.
  if (chunks.size() == 1) {
    auto single = synthesize(request, cancel);
    TTSResult result = co_await std::move(single);
    onSampleRate(result.sampleRate);
    onChunk(0, pcmOfWAVFile(result.wavURL));
    co_return result;
  }

  const int count = int(chunks.size());
  // Clamped to between 1 and the chunk count: 5 chunks with parallelism 8 run 5 at once;
  // parallelism 0 or below runs 1.
  const int effective = std::max(1, std::min(parallelism, count));
  qCInfo(lcGeminiStream, "[TTS/Gemini] streaming %ld chunks parallel=%ld chars=%ld model=%s voice=%s", long(count),
         long(effective), long(characterCount(request.text)), qUtf8Printable(context.model),
         qUtf8Printable(context.voice));

  std::vector<std::optional<QByteArray>> pcmByChunk(count);
  std::optional<int> runRate;  // one rate per run: the first arrival's, which every later one must match
  std::optional<Clock::TimePoint> firstChunkTime;
  bool sampleRateAnnounced = false;
  // nextToEmit is the first index not yet given to onChunk, and nextToLaunch is the first index
  // not yet requested. Each successful arrival launches at most one more request, so up to
  // effective requests stay in flight until the chunks run out.
  int nextToEmit = 0;
  int nextToLaunch = effective;
  std::exception_ptr failure;

  const auto group = std::make_shared<ChunkGroup>();
  const CancelOnExit cancelOnExit{group->cancel};
  // Forwards the caller's cancellation to the group's token, so a single cancel ends every request
  // of the run.
  cancel.onCancel([all = group->cancel] { all.cancel(); });
  for (int i = 0; i < effective; ++i) ChunkGroup::launch(group, i, chunks[i], context, clock);

  // The loop ends at the first recorded failure, or when next() reports that nothing is queued or
  // in flight.
  while (!failure) {
    auto waiting = group->next();
    std::optional<ChunkGroup::Outcome> arrived = co_await std::move(waiting);
    if (!arrived) break;
    try {
      if (arrived->error) std::rethrow_exception(arrived->error);
      const int index = arrived->index;
      const int rate = arrived->audio.sampleRate;
      // The first arrival sets the run's rate, whichever chunk it is; e.g. if a chunk at 24000 Hz
      // comes in first and a later one reports 16000 Hz, the run fails here.
      if (runRate && *runRate != rate) gemini::failMixedSampleRates(*runRate, rate);
      runRate = rate;
      const qsizetype bytes = arrived->audio.pcm.size();
      pcmByChunk[index] = std::move(arrived->audio.pcm);
      const Clock::TimePoint now = clock.now();
      if (!firstChunkTime) firstChunkTime = now;
      qCDebug(lcGeminiStream, "[TTS/Gemini stream] chunk #%ld arrived bytes=%ld sr=%ld elapsed=%s", long(index),
              long(bytes), long(rate), qUtf8Printable(QString::asprintf("%.2fs", gemini::seconds(start, now))));
      // Emits the longest ready prefix: when chunk 2 arrives before chunk 1, it waits in
      // pcmByChunk, and both are emitted in order once chunk 1 arrives. The rate is announced just
      // before the first emission.
      while (nextToEmit < count && pcmByChunk[nextToEmit]) {
        if (!sampleRateAnnounced) {
          sampleRateAnnounced = true;
          onSampleRate(rate);
        }
        qCDebug(lcGeminiStream, "[TTS/Gemini stream] emit chunk #%ld bytes=%ld", long(nextToEmit),
                long(pcmByChunk[nextToEmit]->size()));
        onChunk(nextToEmit, *pcmByChunk[nextToEmit]);
        ++nextToEmit;
      }
      if (nextToLaunch < count) {
        ChunkGroup::launch(group, nextToLaunch, chunks[nextToLaunch], context, clock);
        ++nextToLaunch;
      }
    } catch (...) {
      failure = std::current_exception();  // a failed request, a second rate or a throwing handler
    }
  }
  // Before the error is rethrown, the remaining requests are cancelled and awaited, so none of
  // them finishes after the run has failed.
  if (failure) {
    auto draining = group->drain();
    co_await std::move(draining);
    std::rethrow_exception(failure);
  }

  const Clock::TimePoint assembly = clock.now();
  QByteArray joined;
  // After a run without failure every slot is filled, because each success launched the next chunk
  // until all had been requested.
  for (const auto& pcm : pcmByChunk)
    if (pcm) joined += *pcm;
  TTSResult result;
  result.sampleRate = runRate.value_or(gemini::kDefaultSampleRate);
  result.samples = floatSamplesFromPCM16(joined);
  result.wavURL = makeTTSOutputURL(QStringLiteral("gemini-stream"));
  const long long written = gemini::writeWAVFile(result.wavURL, joined, result.sampleRate);
  const Clock::TimePoint end = clock.now();

  const double total = gemini::seconds(start, end);
  const double post = gemini::seconds(assembly, end);
  // Network time is everything before assembly, clamped at zero; with no separate inference
  // measure, inference reports the same value.
  const double network = std::max(0.0, total - post);
  TTSMetrics m = gemini::makeMetrics(id,
                                     QStringLiteral("model=%1, voice=%2, chunks=%3, parallel=%4")
                                         .arg(context.model, context.voice)
                                         .arg(count)
                                         .arg(effective),
                                     request, result.sampleRate, qsizetype(result.samples.size()), network);
  m.networkSeconds = network;
  m.inferenceSeconds = network;
  m.postProcessingSeconds = post;
  m.totalSeconds = total;
  m.outputByteCount = written;
  m.notes = {{QStringLiteral("chunks"), QString::number(count)},
             {QStringLiteral("parallelism"), QString::number(effective)},
             {QStringLiteral("targetChunkSize"), QString::number(targetChunkSize)},
             {QStringLiteral("maxChunkSize"), QString::number(maxChunkSize)},
             {QStringLiteral("firstChunkSec"),
              QString::asprintf("%.3f", firstChunkTime ? gemini::seconds(start, *firstChunkTime) : 0.0)},
             {QStringLiteral("streaming"), QStringLiteral("true")}};
  result.metrics = std::move(m);
  qCInfo(lcGeminiStream, "[TTS/Gemini stream] %s", qUtf8Printable(result.metrics.oneLineSummary()));
  co_return result;
}

}  // namespace parlwise
