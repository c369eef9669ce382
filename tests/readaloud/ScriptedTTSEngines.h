#pragma once
// Scripted engines behind the read-aloud service's engine seam: they record what they are
// asked, answer with real WAV files of a tone, stream its PCM in chunks, and can be held at a
// gate so a test decides when they return.
#include <QTemporaryDir>
#include <coroutine>
#include <optional>
#include <vector>

#include "readaloud/service/ReadAloudEngines.h"

namespace parlwise::test {

// Holds coroutines until opened. Await a named Gate::Wait (g++ 12 and temporary awaiters).
class Gate {
 public:
  struct Wait {
    Gate& gate;
    bool await_ready() const noexcept { return gate.open_; }
    void await_suspend(std::coroutine_handle<> h) { gate.waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  void open();
  bool hasWaiters() const { return !waiters_.empty(); }

 private:
  bool open_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// Resumes from the event loop, after what other threads have posted before.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
};

// A finished synthesis of `seconds` of tone, written into `folder`.
TTSResult toneResult(const QString& folder, const QString& tag, double seconds = 0.3);
QByteArray tonePCM16(double seconds, int sampleRate = 24000);

class ScriptedLocalEngine : public LocalTTSEngine {
 public:
  ScriptedLocalEngine(Qwen3TTSModelSize size, QString folder) : size_(size), folder_(std::move(folder)) {}
  Qwen3TTSModelSize modelSize() const override { return size_; }
  const Qwen3TTSEngine::LoadState& loadState() const override { return state_; }
  bool isLoaded() const override { return loaded_; }
  QCoro::Task<> prepare() override;
  QCoro::Task<> unload() override;
  QCoro::Task<TTSResult> synthesize(TTSRequest request, CancellationToken cancel) override;

  int prepareCalls = 0;
  int unloadCalls = 0;
  std::vector<TTSRequest> requests;
  std::vector<CancellationToken> cancels;  // by request
  Gate* prepareGate = nullptr;
  Gate* synthesisGate = nullptr;
  bool failPrepare = false;

 private:
  void setState(Qwen3TTSEngine::LoadState s);
  Qwen3TTSModelSize size_;
  QString folder_;
  Qwen3TTSEngine::LoadState state_;
  bool loaded_ = false;
};

struct ScriptedTTSEngines {
  QTemporaryDir dir;

  struct CloudCall {
    QString kind;  // "single", "streaming", "live"
    TTSRequest request;
    QString model;
    QString voice;
    CancellationToken cancel;
  };
  std::vector<CloudCall> calls;
  std::optional<TTSError> cloudError;
  Gate* cloudGate = nullptr;  // held before returning (single) or between the chunks (streams)
  int streamSampleRate = 24000;
  int streamChunks = 3;
  bool announceSampleRateTwice = false;

  std::vector<ScriptedLocalEngine*> localEngines;  // owned by the service
  Gate* prepareGate = nullptr;                       // for the engines made from now on
  bool failPrepare = false;
  std::vector<std::pair<QString, QVariantMap>> events;

  struct Download {
    QString repoID;
    QStringList patterns;
    QString destination;
  };
  std::vector<Download> downloads;
  std::vector<double> progressReports{0.5, 2.0};  // sent from a thread of their own
  std::optional<QString> failRepo;                 // this repository's download throws
  std::vector<Gate*> downloadGates;  // by download number; none: not held

  ReadAloudEngines engines();
  QString repoFolder(const QString& repoID) const;
};

}  // namespace parlwise::test
