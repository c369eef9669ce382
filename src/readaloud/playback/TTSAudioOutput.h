#pragma once
// One output stream to the sound server: mono float buffers in, 16-bit PCM out through
// QAudioSink, the speed changed without changing the pitch by SoundTouch. Buffers count as
// played back when the sink's processed time has passed their end. Main thread.
#include <QAudioSink>
#include <QIODevice>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace parlwise {

class TTSAudioOutput : public QIODevice {
  Q_OBJECT
 public:
  // Null when the sound server offers no output for this rate.
  static std::unique_ptr<TTSAudioOutput> open(int sampleRate, float tempo, QString* error);
  ~TTSAudioOutput() override;

  int sampleRate() const { return sampleRate_; }
  void append(std::vector<float> samples);
  // No more buffers: the remaining input is flushed out.
  void finish();
  void start();
  void pause();
  void resume();
  void setTempo(float tempo);
  bool isStarted() const { return started_; }
  // Seconds of output the sink has processed.
  double playedSeconds() const;
  // False once the sink reported an error on start.
  bool isPlayingOrPending() const;
  // Stops the sink and drops the callbacks; used before a delayed delete.
  void shutdown();

  // One call per appended buffer, in order, once it has played back.
  std::function<void()> onBufferPlayed;
  // After finish(): everything has played.
  std::function<void()> onDrained;
  // The first bytes went out to the sink.
  std::function<void()> onFirstOutput;

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;

 protected:
  qint64 readData(char* data, qint64 maxlen) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  TTSAudioOutput(int sampleRate, float tempo);
  void produce(long long frames);
  void checkPlayed();
  void schedulePoll();
  void receiveStretched();
  bool stretcherEmpty() const;
  long long processedFrames() const;

  int sampleRate_;
  float tempo_;
  std::unique_ptr<QAudioSink> sink_;
  std::unique_ptr<soundtouch::SoundTouch> stretch_;
  std::deque<float> input_;     // not yet handed to the stretcher
  std::deque<float> produced_;  // ready for the sink
  std::deque<double> bufferEnds_;  // output frame where each appended buffer ends
  double outputEnd_ = 0;           // estimated output frame where the appended input ends
  long long framesWritten_ = 0;
  bool finished_ = false;
  bool started_ = false;
  bool drained_ = false;
  bool firstOutputSent_ = false;
  bool error_ = false;
};

}  // namespace parlwise
