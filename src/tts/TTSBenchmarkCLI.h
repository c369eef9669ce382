#pragma once
// The command-line measurement of the local synthesis: "--tts-bench-qwen3" synthesises one text
// with the local engine, copies the WAV to "--output", optionally writes the metrics as JSON,
// and exits. Runs without any window or display.
#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "foundation/CodedError.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSConfig.h"

namespace parlwise::TTSBenchmarkCLI {

inline constexpr const char* kSwitch = "--tts-bench-qwen3";

enum class CLIErrorCode { invalidArgument, invalidAudio };

class CLIError : public CodedError<CLIErrorCode> {
 public:
  static CLIError invalidArgument(const QString& message) { return {CLIErrorCode::invalidArgument, message}; }
  static CLIError invalidAudio(const QString& message) { return {CLIErrorCode::invalidAudio, message}; }

 private:
  CLIError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

struct Options {
  QString text;
  QString language = "ja";
  QString output;
  std::optional<QString> metadataJSON;
  Qwen3TTSModelSize modelSize = Qwen3TTSModelSize::large;
  std::optional<QString> voice;
  std::optional<QString> referenceWav;
  std::optional<QString> referenceTranscript;
  std::optional<QString> extraInstruction;
  bool allowDownload = false;
  std::optional<int> prefixFrames;
  std::optional<int> streamChunkFrames;

  static Options parse(const QStringList& arguments);  // throws CLIError
};

QMap<QString, QString> parseArguments(const QStringList& arguments);  // throws CLIError
bool flag(const QString& name, const QMap<QString, QString>& values);
std::optional<int> intOption(const QString& name, int minimum, const QMap<QString, QString>& values);

void checkCache(const Options& options);
void requireCoreMLPackage(const QString& name);
TTSRequest::ReferenceAudio readReferenceAudio(const QString& path, const std::optional<QString>& transcript);
QCoro::Task<TTSResult> runBenchmark(Options options);
void writeOutputs(const TTSResult& result, const Options& options);

// Parses, runs and writes; prints "output: <path>" or one "TTS benchmark failed: " line.
QCoro::Task<int> execute(QStringList arguments);
// Runs `execute` in an event loop of its own and returns its status, output flushed.
int runToCompletion(const QStringList& arguments);

}  // namespace parlwise::TTSBenchmarkCLI
