/*
 * Runs the developer recognition self-test in two phases that share one phase state.
 * generateSamples fills the samples folder with one WAV per table language through the injected
 * synthesizer, spacing requests a minute apart. runTests reads each WAV back as mono samples
 * through loadSamples, transcribes it with the speech service, and scores the text by detected
 * language and by script. Each phase starts only from idle and returns to idle at its end, which
 * keeps the two from overlapping. Results, phase, progress and status each emit their own change
 * signal for the interface.
 */
#include "diagnostics/ASRMultilingualTestService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <sndfile.h>

#include <algorithm>
#include <limits>


#include "asr/ASRBenchmarkService.h"
#include "foundation/KeychainService.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaultsStore.h"
#include "platform/capture/AudioConverter.h"
#include "foundation/LanguageNames.h"
#include "tts/GeminiTTSEngine.h"

PARLWISE_DEFINE_LOG(lcASRMultilingualTest, "ASRMultilingualTest")

namespace parlwise {
namespace {

// Seconds to wait between two synthesis requests. The wait is counted down one second at a time,
// so cancellation and the status line are checked each second.
constexpr int kRateLimitSeconds = 60;

QString describe(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Reads every frame as interleaved floats, then converts to mono at sampleRate unless the file
// already has exactly that format. Example: a 44.1 kHz stereo file of 44,100 frames fills a source
// buffer of 88,200 floats and gives about 16,000 samples at the 16 kHz default.
std::vector<float> loadSamples(const QString& path, int sampleRate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
  // When sf_strerror gets no handle, it reports the error of the last failed open.
  if (!file) throw ASRMultilingualTestError(QString::fromUtf8(sf_strerror(nullptr)));
  // A file with no frames or no channels is refused before any buffer is sized from it.
  if (info.frames <= 0 || info.channels <= 0) {
    sf_close(file);
    throw ASRMultilingualTestError(QStringLiteral("empty buffer"));
  }
  // Frame counts beyond 32 bits are refused like a buffer that cannot be made.
  if (info.frames > std::numeric_limits<uint32_t>::max() / uint32_t(info.channels)) {
    sf_close(file);
    throw ASRMultilingualTestError(QStringLiteral("empty buffer"));
  }
  PcmBuffer source(AudioFormat{double(info.samplerate), uint32_t(info.channels)}, uint32_t(info.frames));
  source.samples.resize(size_t(info.frames) * size_t(info.channels));
  const sf_count_t read = sf_readf_float(file, source.samples.data(), info.frames);
  sf_close(file);
  // Trims the buffer to what was actually read, so a short read leaves no zero tail; a negative
  // count is treated as zero.
  source.samples.resize(size_t(std::max<sf_count_t>(read, 0)) * size_t(info.channels));
  const AudioFormat target{double(sampleRate), 1};
  // When the file already has the target rate and one channel, the samples are returned without
  // conversion.
  if (source.format == target) return source.samples;
  auto converter = AudioConverter::make(source.format, target);
  if (!converter) throw ASRMultilingualTestError(QStringLiteral("failed to create AVAudioConverter"));
  // The output capacity is the frame count scaled by the rate ratio, plus 1024 frames of headroom,
  // capped to 32 bits. Example: 48,000 frames at 48 kHz converted to 16 kHz give 16,000 + 1024 =
  // 17,024.
  const double capacity = double(sampleRate) / info.samplerate * double(info.frames) + 1024;
  PcmBuffer converted(target, uint32_t(std::min<double>(capacity, std::numeric_limits<uint32_t>::max())));
  // Whatever the converter still holds after the main pass is flushed into this buffer and
  // appended after the converted frames.
  PcmBuffer tail(target, 4096);
  if (!converter->convert(source, converted) || !converter->flush(tail))
    throw ASRMultilingualTestError(QStringLiteral("no floatChannelData on dst"));
  converted.samples.insert(converted.samples.end(), tail.samples.begin(), tail.samples.end());
  return converted.samples;
}


QString ASRMultilingualTestService::synthesisModel() {
  return UserDefaultsStore::shared()
      .stringForKey(QStringLiteral("ttsTabGeminiModel"))
      .value_or(QStringLiteral("gemini-2.5-flash-preview-tts"));
}

ASRMultilingualTestService::Synthesizer ASRMultilingualTestService::cloudSynthesizer() {
  return [](TTSRequest request) -> QCoro::Task<TTSResult> {
    // A new engine is built for each request, and synthesisModel is read each time, so a change to
    // the model setting applies to the next sample.
    const GeminiTTSEngine engine(synthesisModel(), std::nullopt);
    auto synthesizing = engine.synthesize(std::move(request));
    // Awaiting inside the lambda keeps the engine alive until the synthesis result arrives.
    TTSResult result = co_await std::move(synthesizing);
    co_return result;
  };
}

ASRMultilingualTestService::ASRMultilingualTestService(Synthesizer synthesizer, Clock& clock, QObject* parent)
    : QObject(parent), synthesizer_(std::move(synthesizer)), clock_(clock) {}

void ASRMultilingualTestService::setResults(QList<Result> results) {
  results_ = std::move(results);
  emit resultsChanged();
}

// Every phase change resets the progress index to zero and sets the total; the idle phase uses a
// total of zero.
void ASRMultilingualTestService::setPhase(Phase phase, int total) {
  phase_ = phase;
  progressIndex_ = 0;
  progressTotal_ = total;
  emit phaseChanged();
  emit progressChanged();
}

void ASRMultilingualTestService::setProgressIndex(int index) {
  progressIndex_ = index;
  emit progressChanged();
}

void ASRMultilingualTestService::setStatusMessage(const QString& message) {
  if (statusMessage_ == message) return;
  statusMessage_ = message;
  emit statusMessageChanged();
}

// Linear search by identifier. Returns null when the row is gone, for instance after setResults
// replaced the list during a run.
ASRMultilingualTestService::Result* ASRMultilingualTestService::rowWithID(const QUuid& id) {
  for (Result& row : results_)
    if (row.id == id) return &row;
  return nullptr;
}

QString ASRMultilingualTestService::samplesDirectory() {
  const QString folder = QDir(paths::applicationSupport()).filePath(QStringLiteral("asr-test-samples"));
  QDir().mkpath(folder);
  return folder;
}

QString ASRMultilingualTestService::samplePath(const QString& code) {
  return QDir(samplesDirectory()).filePath(code + QStringLiteral(".wav"));
}

// Counts the table languages that have a WAV in the samples folder; other files in the folder are
// not counted.
int ASRMultilingualTestService::existingSampleCount() const {
  int count = 0;
  for (const TestLanguage& l : multilingualTestLanguages()) count += QFile::exists(samplePath(l.code)) ? 1 : 0;
  return count;
}

// Walks the table in order with a one-based progress index and skips existing files unless
// overwrite is set. Only a language that actually needs a request waits out the rate limit, and
// the first request is never delayed. The API key is checked once before the loop, so a missing
// key ends the phase before any request.
QCoro::Task<> ASRMultilingualTestService::generateSamples(bool overwrite, CancellationToken cancel) {
  if (phase_ != Phase::idle) co_return;
  const QList<TestLanguage>& table = multilingualTestLanguages();
  setPhase(Phase::generating, int(table.size()));
  setStatusMessage(QString());
  // Checked after every resume point: if the service was destroyed while suspended, the coroutine
  // returns without touching members.
  QPointer<ASRMultilingualTestService> self(this);
  const auto key = KeychainService::shared().read(QLatin1String(GeminiTTSEngine::kAPIKeyAccount));
  if (!key || key->isEmpty()) {
    const QString description = TTSError::missingAPIKey().description();
    setStatusMessage(QStringLiteral("TTS preparation failed: ") + description);
    qCCritical(lcASRMultilingualTest, "[ASR-ML] TTS prepare failed: %s", qUtf8Printable(description));
    setPhase(Phase::idle, 0);
    co_return;
  }
  int generated = 0, skipped = 0, failed = 0;
  // Set at the first synthesis attempt, whether it fails or not, so every later request waits out
  // the pause.
  bool requested = false;
  bool stopped = false;
  for (int i = 0; i < table.size() && !stopped; ++i) {
    const TestLanguage& language = table[i];
    setProgressIndex(i + 1);
    const QString target = samplePath(language.code);
    if (!overwrite && QFile::exists(target)) {
      ++skipped;
      continue;
    }
    if (requested) {
      setStatusMessage(QStringLiteral("Waiting 60s before next request (rate limit)..."));
      // Example: the countdown shows 60, 59 … 1 with a one-second sleep each, and checks
      // cancellation before each sleep, so a cancel is noticed within about a second.
      for (int n = kRateLimitSeconds; n >= 1 && !stopped; --n) {
        if (cancel.isCancelled()) {
          stopped = true;
          break;
        }
        setStatusMessage(QStringLiteral("Waiting %1s before %2... (%3 done)").arg(n).arg(language.code).arg(generated));
        auto pause = sleepFor(clock_, std::chrono::seconds(1));
        co_await pause;
        if (!self) co_return;
      }
    }
    // A cancel during the wait, or right after it, ends the loop before another request is made.
    if (stopped || cancel.isCancelled()) break;
    setStatusMessage(QStringLiteral("Synthesizing %1... (%2 done)").arg(language.code).arg(generated));
    requested = true;
    std::optional<QString> failure;
    try {
      // The synthesizer receives the language's sentence and code; the remaining request fields
      // are left at their defaults.
      auto synthesizing = synthesizer_(TTSRequest{language.sentence, language.code, {}, {}, {}});
      const TTSResult result = co_await std::move(synthesizing);
      if (!self) co_return;
      // The existing target is removed first because QFile::copy does not overwrite. With
      // overwrite off, only absent files reach this point.
      if (QFile::exists(target) && !QFile::remove(target)) throw TTSError::fileIO(QStringLiteral("cannot remove ") + target);
      if (!QFile::copy(result.wavURL, target)) throw TTSError::fileIO(QStringLiteral("cannot copy to ") + target);
      ++generated;
      qCInfo(lcASRMultilingualTest, "[ASR-ML] TTS generated %s → %s", qUtf8Printable(language.code),
             qUtf8Printable(QFileInfo(target).fileName()));
    } catch (const std::exception& e) {
      // A failure is only counted and logged, and the loop goes on to the next language. The
      // attempt still counts toward the rate limit.
      failure = describe(e);
    }
    if (!self) co_return;
    if (failure) {
      ++failed;
      qCCritical(lcASRMultilingualTest, "[ASR-ML] TTS failed for %s: %s", qUtf8Printable(language.code),
                 qUtf8Printable(*failure));
    }
  }
  // The summary replaces the status only after a full run; a cancelled run keeps its last
  // countdown or synthesis message.
  if (!stopped && !cancel.isCancelled())
    setStatusMessage(QStringLiteral("Generated: %1, Skipped (existing): %2, Failed: %3").arg(generated).arg(skipped).arg(failed));
  setPhase(Phase::idle, 0);
}

// Needs a loaded engine; without one it only sets a status and stays idle. It first builds a fresh
// row per language, noting whether its WAV exists, then transcribes the samples one at a time and
// times each with the injected clock.
QCoro::Task<> ASRMultilingualTestService::runTests(ASRBenchmarkService& asrService) {
  if (phase_ != Phase::idle) co_return;
  if (!asrService.activeEngine()) {
    setStatusMessage(QStringLiteral("No ASR engine loaded. Load a model first."));
    co_return;
  }
  const QList<TestLanguage>& table = multilingualTestLanguages();
  setPhase(Phase::testing, int(table.size()));
  setStatusMessage(QString());
  QList<Result> rows;
  for (const TestLanguage& l : table)
    rows.append({QUuid::createUuid(), l.code, englishLanguageName(l.code), l.sentence, QFile::exists(samplePath(l.code)), {},
                 std::nullopt, false, false, 0, std::nullopt});
  // Rows are later found by these identifiers rather than by index, because results_ can be
  // replaced while a transcription is awaited.
  QList<QUuid> ids;
  for (const Result& row : rows) ids.append(row.id);
  setResults(rows);
  QPointer<ASRMultilingualTestService> self(this);
  // Tracks the speech service across awaits. If it has been destroyed, the next sample fails with
  // a model-not-loaded error instead of using it.
  QPointer<ASRBenchmarkService> service(&asrService);
  for (int i = 0; i < table.size(); ++i) {
    setProgressIndex(i + 1);
    const TestLanguage& language = table[i];
    const QString path = samplePath(language.code);
    // A language without a sample gets an error row and no transcription, but its row still counts
    // in the pass total.
    if (!QFile::exists(path)) {
      if (Result* row = rowWithID(ids[i])) {
        row->error = QStringLiteral("WAV not generated");
        emit resultsChanged();
      }
      continue;
    }
    std::optional<QString> failure;
    QString text;
    double seconds = 0;
    try {
      std::vector<float> samples = loadSamples(path);
      if (!service) throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("ASR"));
      const Clock::TimePoint start = clock_.now();
      auto transcribing = service->transcribe(std::move(samples), language.code);
      text = co_await std::move(transcribing);
      // The time covers only the transcription, not loading or resampling the file.
      seconds = clock_.secondsSince(start);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    if (!self) co_return;
    // The list may have been cleared meanwhile: the row is found by its identifier, or skipped.
    Result* found = rowWithID(ids[i]);
    if (failure) {
      qCCritical(lcASRMultilingualTest, "[ASR-ML] %s: ❌ error=%s", qUtf8Printable(language.code),
                 qUtf8Printable(*failure));
      if (found) {
        found->error = failure;
        emit resultsChanged();
      }
      continue;
    }
    // When the row is gone, the scores still go into a throwaway row so the log line can be
    // written.
    Result scratch;
    Result& row = found ? *found : scratch;
    row.transcribed = text;
    row.transcribeTime = seconds;
    row.detectedLang = detectDominantLanguage(text);
    row.languageMatch = languageCodesMatch(row.detectedLang, language.code);
    row.scriptMatch = scriptMatchesLanguage(text, language.scripts);
    qCInfo(lcASRMultilingualTest, "[ASR-ML] %s: %s detected=%s %.*fs", qUtf8Printable(language.code),
           row.languageMatch || row.scriptMatch ? "✅" : "❌",
           qUtf8Printable(row.detectedLang.value_or(QStringLiteral("nil"))), 2, seconds);
    if (found) emit resultsChanged();
  }
  int passed = 0;
  // A row passes when either the detected language or the script matches. The denominator is the
  // current row count, which includes rows with errors or missing WAVs. Example: 40 passes among
  // 46 rows shows "Passed: 40 / 46".
  for (const Result& r : results_) passed += r.languageMatch || r.scriptMatch ? 1 : 0;
  setStatusMessage(QStringLiteral("Passed: %1 / %2").arg(passed).arg(results_.size()));
  setPhase(Phase::idle, 0);
}

}  // namespace parlwise
