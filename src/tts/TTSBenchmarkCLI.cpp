/*
 * Runs the local synthesis once from the command line. parseArguments turns everything after
 * kSwitch into a name-to-value map, and Options::parse checks that map and builds Options from it.
 * checkCache confirms the model weights and codec packages are present, then runBenchmark prepares
 * the engine and synthesises one request. writeOutputs copies the resulting WAV and can also write
 * the metrics. execute turns any std::exception from that chain into status 1, and runToCompletion
 * drives the coroutine with an event loop of its own so the whole run acts as one blocking call.
 */
#include "tts/TTSBenchmarkCLI.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <sndfile.h>

#include <cstdio>
#include <iostream>

#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSEngine.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::TTSBenchmarkCLI {

namespace {

// Resolves a possibly relative path against the current directory and normalises it, so
// "out/../a.wav" run from /tmp becomes "/tmp/a.wav".
QString fileURL(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

// Only checks that the name is present, so a name given with an empty value still returns a value;
// required is what rejects empty values.
std::optional<QString> value(const QMap<QString, QString>& values, const char* name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return *it;
}

QString required(const QMap<QString, QString>& values, const char* name) {
  const auto v = value(values, name);
  if (!v || v->isEmpty()) throw CLIError::invalidArgument(QString("missing ") + name);
  return *v;
}

}  // namespace

// Arguments before the switch are ignored. Each later token must start with "--". It takes the
// next token as its value unless that token also starts with "--", in which case its value is
// "true". For example, "--text hi --allow-download --output a.wav" gives text=hi,
// allow-download=true and output=a.wav. A repeated name keeps its last value, and a single-dash
// token such as "-3" is taken as a value.
QMap<QString, QString> parseArguments(const QStringList& arguments) {
  const qsizetype marker = arguments.indexOf(kSwitch);
  if (marker < 0) throw CLIError::invalidArgument(QString("missing ") + kSwitch);
  QMap<QString, QString> values;
  for (qsizetype i = marker + 1; i < arguments.size(); ++i) {
    const QString& token = arguments[i];
    if (!token.startsWith("--")) throw CLIError::invalidArgument("unexpected argument: " + token);
    if (i + 1 < arguments.size() && !arguments[i + 1].startsWith("--")) {
      values[token] = arguments[i + 1];
      ++i;
    } else {
      values[token] = "true";
    }
  }
  return values;
}

// The match ignores case, so "YES", "1" or "True" turn the flag on; any other value, or no value,
// turns it off.
bool flag(const QString& name, const QMap<QString, QString>& values) {
  auto it = values.find(name);
  if (it == values.end()) return false;
  const QString v = it->toLower();
  return v == "true" || v == "1" || v == "yes";
}

// Only an optional sign followed by ASCII digits gets past the character check; toInt then rejects
// overflow, and the minimum rejects small numbers. For example, "-3" passes the digit check but
// fails because -3 < 1, while "12a" fails before conversion.
std::optional<int> intOption(const QString& name, int minimum, const QMap<QString, QString>& values) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  QString digits = *it;
  if (digits.startsWith('+') || digits.startsWith('-')) digits = digits.mid(1);
  bool ok = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= '0' && c <= '9'; });
  const int n = ok ? it->toInt(&ok) : 0;
  if (!ok || n < minimum) throw CLIError::invalidArgument(name + " must be an integer >= " + QString::number(minimum));
  return n;
}

// The output and reference paths are made absolute here, so later steps do not depend on how they
// were typed. The model size defaults to "large" and must be known to fromRawValue. The two frame
// options cannot be combined because runBenchmark chooses its synthesis mode from whichever one is
// set.
Options Options::parse(const QStringList& arguments) {
  const auto values = parseArguments(arguments);
  Options o;
  o.text = required(values, "--text");
  o.language = value(values, "--language").value_or("ja");
  o.output = fileURL(required(values, "--output"));
  if (auto m = value(values, "--metadata-json")) o.metadataJSON = fileURL(*m);
  const QString size = value(values, "--model-size").value_or("large");
  const auto parsed = qwen3_tts_model_size::fromRawValue(size);
  if (!parsed) throw CLIError::invalidArgument("unknown --model-size: " + size);
  o.modelSize = *parsed;
  o.voice = value(values, "--voice");
  if (auto r = value(values, "--reference-wav")) o.referenceWav = fileURL(*r);
  o.referenceTranscript = value(values, "--reference-transcript");
  o.extraInstruction = value(values, "--extra-instruction");
  o.allowDownload = flag("--allow-download", values);
  o.prefixFrames = intOption("--prefix-frames", 1, values);
  o.streamChunkFrames = intOption("--stream-chunk-frames", 1, values);
  if (o.prefixFrames && o.streamChunkFrames)
    throw CLIError::invalidArgument("--prefix-frames and --stream-chunk-frames cannot be used together");
  return o;
}

// The codec's packages are found where the codec itself looks for them.
void requireCoreMLPackage(const QString& name) {
  try {
    Qwen3TTSAudioTokenizer::locatePackage(name, Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID));
  } catch (const TTSError&) {
    // A package that cannot be located becomes a CLIError that says how to generate it.
    throw CLIError::invalidArgument(name + " not found. Generate it with scripts/qwen3-tts/convert_audio_*_to_coreml.py first.");
  }
}

// An incomplete cache is an error only without --allow-download. The decoder package is checked on
// every run, but the encoder and speaker-encoder packages are checked only when a reference WAV is
// used with baseLarge.
void checkCache(const Options& options) {
  const QString model = Qwen3TTSModelCache::localRepoDirectory(qwen3_tts_model_size::repoID(options.modelSize));
  const QString codec = Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID);
  const bool complete = Qwen3TTSModelCache::isDownloaded(model, codec);
  if (!complete && !options.allowDownload)
    throw CLIError::invalidArgument(
        "Qwen3-TTS cache is incomplete. Re-run with --allow-download to let Parlwise download model weights.");
  requireCoreMLPackage(Qwen3TTSModelCache::kDecoderPackage);
  if (options.referenceWav && options.modelSize == Qwen3TTSModelSize::baseLarge) {
    requireCoreMLPackage(Qwen3TTSModelCache::kEncoderPackage);
    requireCoreMLPackage(Qwen3TTSModelCache::kSpeakerEncoderPackage);
  }
}

TTSRequest::ReferenceAudio readReferenceAudio(const QString& path, const std::optional<QString>& transcript) {
  SF_INFO info{};
  SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
  if (!file) throw TTSError::fileIO(QString("%1: %2").arg(path, QString::fromUtf8(sf_strerror(nullptr))));
  std::vector<float> interleaved;
  try {
    // The buffer holds frames times channels floats, and a negative channel count is clamped to
    // zero. If allocation fails, the file is closed before the exception is thrown.
    interleaved.resize(size_t(info.frames) * size_t(std::max(info.channels, 0)));
  } catch (const std::bad_alloc&) {
    sf_close(file);
    throw CLIError::invalidAudio("failed to allocate audio buffer");
  }
  // Nothing is read when there are no channels. The read may return fewer frames than info.frames,
  // and only the frames actually read are used from here on.
  const sf_count_t read = info.channels > 0 ? sf_readf_float(file, interleaved.data(), info.frames) : 0;
  sf_close(file);
  if (info.channels <= 0 || read <= 0) throw CLIError::invalidAudio("reference audio is empty");
  TTSRequest::ReferenceAudio audio;
  audio.samples.resize(size_t(read));
  // Mixes down to mono by averaging the channels of each frame, so a stereo frame of 0.2 and 0.6
  // becomes 0.4.
  for (sf_count_t f = 0; f < read; ++f) {
    double sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[size_t(f) * size_t(info.channels) + size_t(c)];
    audio.samples[size_t(f)] = float(sum / info.channels);
  }
  audio.sampleRate = info.samplerate;
  audio.transcript = transcript.value_or(QString());
  return audio;
}

// The cache is checked before the engine is built, so a missing package fails before any loading
// starts. With streamChunkFrames, the chunks go to a handler that does nothing and only the final
// result is kept; otherwise prefixFrames, which may be empty, is passed on.
QCoro::Task<TTSResult> runBenchmark(Options options) {
  checkCache(options);
  Qwen3TTSEngine engine(options.modelSize);
  auto prepare = engine.prepare();
  co_await std::move(prepare);
  std::optional<TTSRequest::ReferenceAudio> reference;
  if (options.referenceWav) reference = readReferenceAudio(*options.referenceWav, options.referenceTranscript);
  TTSRequest request{options.text, options.language, options.voice, reference, options.extraInstruction};
  if (options.streamChunkFrames) {
    auto synth = engine.synthesize(request, std::nullopt, options.streamChunkFrames, [](const std::vector<float>&, int) {});
    co_return co_await std::move(synth);
  }
  auto synth = engine.synthesize(request, options.prefixFrames);
  co_return co_await std::move(synth);
}

// QFile::copy does not overwrite an existing file, which is why any existing output is removed
// first. The metadata goes through QSaveFile, so the target is replaced only if commit succeeds.
void writeOutputs(const TTSResult& result, const Options& options) {
  const auto fail = [](const QString& what) { throw TTSError::fileIO(what); };
  if (!QDir().mkpath(QFileInfo(options.output).absolutePath())) fail("cannot create the folder of " + options.output);
  if (QFileInfo::exists(options.output) && !QFile::remove(options.output)) fail("cannot remove " + options.output);
  if (!QFile::copy(result.wavURL, options.output)) fail("cannot copy " + result.wavURL + " to " + options.output);
  if (!options.metadataJSON) return;
  if (!QDir().mkpath(QFileInfo(*options.metadataJSON).absolutePath())) fail("cannot create the folder of " + *options.metadataJSON);
  const QJsonObject record{{"outputWav", options.output}, {"metrics", result.metrics.toJson()}};
  QSaveFile file(*options.metadataJSON);
  if (!file.open(QIODevice::WriteOnly)) fail("cannot write " + *options.metadataJSON);
  file.write(QJsonDocument(record).toJson(QJsonDocument::Indented));
  if (!file.commit()) fail("cannot write " + *options.metadataJSON);
}

// Any std::exception raised while parsing, running or writing is printed on stderr and returned as
// status 1.
QCoro::Task<int> execute(QStringList arguments) {
  try {
    const Options options = Options::parse(arguments);
    auto run = runBenchmark(options);
    const TTSResult result = co_await std::move(run);
    writeOutputs(result, options);
    std::cout << "output: " << options.output.toStdString() << std::endl;
    co_return 0;
  } catch (const std::exception& e) {
    std::cerr << "TTS benchmark failed: " << e.what() << std::endl;
    co_return 1;
  }
}

// If execute finishes without ever suspending, loop.quit runs before exec and has no effect, so
// done is checked first to avoid waiting forever. `running` keeps the task alive until the
// function returns, and the flushes push printed output out before the status is returned.
int runToCompletion(const QStringList& arguments) {
  QEventLoop loop;
  int status = 1;
  bool done = false;
  auto runner = [&]() -> QCoro::Task<> {
    auto task = execute(arguments);
    status = co_await std::move(task);
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) loop.exec();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace parlwise::TTSBenchmarkCLI
