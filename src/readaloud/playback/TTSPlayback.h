#pragma once
// The one audio output of read aloud: plays a finished WAV file, or 16-bit PCM chunks while a
// streaming engine still produces them, at an adjustable pitch-preserving speed, and publishes
// whether it is idle, playing or paused. Main thread only.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace parlwise {

class UserDefaultsStore;
class TTSAudioOutput;

class TTSPlayback : public QObject {
  Q_OBJECT
  Q_PROPERTY(State state READ state NOTIFY stateChanged)
  Q_PROPERTY(QString currentURL READ currentURL NOTIFY currentURLChanged)
  Q_PROPERTY(float rate READ rate WRITE setRate NOTIFY rateChanged)

 public:
  enum class State { idle, playing, paused };
  Q_ENUM(State)

  static constexpr const char* kRateKey = "ttsReadAloudPlaybackRate";

  // The process's playback over the shared settings, made on first use.
  static TTSPlayback& shared();

  // The rate starts from the stored setting, limited to 0.5...2.0.
  explicit TTSPlayback(UserDefaultsStore& defaults, QObject* parent = nullptr);
  // Over the shared settings.
  explicit TTSPlayback(QObject* parent = nullptr);
  ~TTSPlayback() override;

  State state() const { return _state; }
  // The file being played; empty when idle and while streaming.
  const QString& currentURL() const { return _currentURL; }
  float rate() const { return _rate; }
  // Stored unchanged, applied to the running output and written to the setting.
  void setRate(float rate);

  Q_INVOKABLE void play(const QString& path);
  Q_INVOKABLE void stop();
  Q_INVOKABLE void pause();
  Q_INVOKABLE void resume();

  // Prepares a stream of mono samples; false when no output could be opened. An infinite or
  // NaN prebuffer starts the sound only at finishStreaming().
  bool startStreaming(int sampleRate, double prebufferSeconds);
  void enqueueStreamingPCM16(const QByteArray& pcm16);
  void enqueueStreamingSamples(const std::vector<float>& samples);
  // No more chunks come; the stream ends once its last buffer has played.
  void finishStreaming();

  // Read-outs of the stream, for the views' diagnostics and tests.
  bool isStreamActive() const { return output_ != nullptr && streaming_; }
  bool streamingPlaybackStarted() const { return streamingPlaybackStarted_; }
  long long streamingPrebufferSamples() const { return streamingPrebufferSamples_; }
  long long streamingBufferedSamples() const { return streamingBufferedSamples_; }
  int streamingBuffersInFlight() const { return streamingBuffersInFlight_; }
  // Seconds the sound server has processed of the current file or stream.
  double playedSeconds() const;

 signals:
  void stateChanged();
  void currentURLChanged();
  void rateChanged();
  // The first sound of a stream or file went out to the sound server.
  void outputStarted();

 protected:
  void setState(State state);

 private:
  void streamingBufferDidPlay();
  void fileDidFinish();
  void teardownStreaming();
  void teardownOutput();
  void startStreamOutput();
  void setCurrentURL(const QString& url);

  UserDefaultsStore& defaults_;
  State _state = State::idle;
  QString _currentURL;
  float _rate = 1.0f;

  // File playback and the stream share one output kind; never both at once.
  std::unique_ptr<TTSAudioOutput> output_;
  bool streaming_ = false;
  bool streamingFinalized_ = false;
  bool streamingHasReceivedAnyChunk_ = false;
  long long streamingPrebufferSamples_ = 0;
  long long streamingBufferedSamples_ = 0;
  int streamingBuffersInFlight_ = 0;
  bool streamingPlaybackStarted_ = false;
};

}  // namespace parlwise
