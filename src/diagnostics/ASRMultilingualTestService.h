#pragma once
// The developer self-test of recognition across the table's languages: sample generation by
// the cloud synthesis engine, then a run that transcribes each sample through the speech
// service and checks the detected language and the script. Main thread.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QUuid>
#include <optional>
#include <vector>

#include "diagnostics/TestLanguages.h"
#include "foundation/CodedError.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"

namespace parlwise {

class ASRBenchmarkService;

enum class ASRMultilingualTestErrorCode { audioReadFailed };

class ASRMultilingualTestError : public CodedError<ASRMultilingualTestErrorCode> {
 public:
  explicit ASRMultilingualTestError(const QString& message)
      : CodedError(Code::audioReadFailed, QStringLiteral("Audio read failed: ") + message) {}
};

// Mono float samples at `sampleRate` from an audio file, converted when it has another rate
// or more channels. Throws ASRMultilingualTestError.
std::vector<float> loadSamples(const QString& path, int sampleRate = 16000);
class ASRMultilingualTestService : public QObject {
  Q_OBJECT
 public:
  enum class Phase { idle, generating, testing };

  struct Result {
    QUuid id;
    QString langCode;
    QString langName;
    QString expected;
    bool wavExists = false;
    QString transcribed;
    std::optional<QString> detectedLang;
    bool languageMatch = false;
    bool scriptMatch = false;
    double transcribeTime = 0;
    std::optional<QString> error;
  };

  // What makes a sample: one request, a result with its WAV file, or a TTSError.
  using Synthesizer = std::function<QCoro::Task<TTSResult>(TTSRequest)>;
  // The cloud engine with the model the "ttsTabGeminiModel" setting names.
  static Synthesizer cloudSynthesizer();
  // That setting, or the default model when it holds no text.
  static QString synthesisModel();

  explicit ASRMultilingualTestService(Synthesizer synthesizer = cloudSynthesizer(), Clock& clock = Clock::system(),
                                      QObject* parent = nullptr);

  const QList<Result>& results() const { return results_; }
  void setResults(QList<Result> results);
  Phase phase() const { return phase_; }
  int progressIndex() const { return progressIndex_; }
  int progressTotal() const { return progressTotal_; }
  const QString& statusMessage() const { return statusMessage_; }

  // <data>/Parlwise/asr-test-samples, created on every call (a failure is ignored).
  static QString samplesDirectory();
  static QString samplePath(const QString& code);
  int existingSampleCount() const;

  // Neither fails to its caller; each returns at once while another phase runs.
  QCoro::Task<> generateSamples(bool overwrite, CancellationToken cancel = {});
  QCoro::Task<> runTests(ASRBenchmarkService& asrService);

 signals:
  void resultsChanged();
  void phaseChanged();
  void progressChanged();
  void statusMessageChanged();

 private:
  void setPhase(Phase phase, int total);
  void setProgressIndex(int index);
  void setStatusMessage(const QString& message);
  Result* rowWithID(const QUuid& id);

  Synthesizer synthesizer_;
  Clock& clock_;
  QList<Result> results_;
  Phase phase_ = Phase::idle;
  int progressIndex_ = 0;
  int progressTotal_ = 0;
  QString statusMessage_;
};

}  // namespace parlwise
