// The read-aloud playback on the rigs' sound server: speeds recorded back from the speaker,
// the state table of file and stream playback, the prebuffer thresholds and the stored rate.
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "LogCapture.h"
#include "PlaybackTestSupport.h"
#include "TestSupport.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "tts/records/TTSWav.h"

using namespace parlwise;
using State = TTSPlayback::State;

namespace {

// Sample rate in hertz for every tone, stream and recording in these tests. For example, 0.5 s at
// this rate is 12000 samples and 0.4 s is 9600.
constexpr int kRate = 24000;

// Gives each test its own temporary folder with a defaults store inside it, so a rate stored by
// one test never reaches another.
class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that need real sound output are skipped, not failed, where the sound server is absent.
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the sound server of the rigs";
  }
  QString writeTone(const QString& name, double seconds, double frequency = 440) {
    const QString path = dir.filePath(name);
    writeWAV(test::tone(frequency, seconds, kRate), kRate, path);
    return path;
  }
  QTemporaryDir dir;
  UserDefaultsStore store{dir.filePath("defaults.json")};
};

// Waits up to sixty seconds for the state to return to idle, which happens when a file or a
// finished stream runs out. Returns false on timeout.
bool waitIdle(const TTSPlayback& p) {
  return test::waitUntil([&] { return p.state() == State::idle; }, std::chrono::seconds(60));
}

}  // namespace

TEST_F(Playback, SpeedChangesTheDurationAndKeepsThePitch) {
  const QString wav = writeTone("tone.wav", 1.5);
  // Each rate gets a new playback object and a new recording, so each measurement holds only that
  // run's sound.
  for (const float rate : {0.75f, 1.0f, 2.0f}) {
    TTSPlayback playback(store);
    playback.setRate(rate);
    test::SpeakerRecorder recorder(kRate);
    ASSERT_TRUE(recorder.started());
    playback.play(wav);
    ASSERT_EQ(playback.state(), State::playing);
    ASSERT_TRUE(waitIdle(playback));
    // The expected length is the file length divided by the rate: 1.5 s at rate 2.0 gives 0.75 s,
    // within 0.15 s. The dominant frequency must stay at 440 Hz within 15 Hz, so the speed changes
    // without a pitch shift.
    const test::ToneMeasurement m = test::measureTone(recorder.finish(), kRate, 440);
    // Stores the measured length and frequency for each rate in the test report.
    RecordProperty(("rate" + std::to_string(rate)).c_str(), (std::to_string(m.seconds) + " s " + std::to_string(m.dominantFrequency) + " Hz").c_str());
    EXPECT_NEAR(m.seconds, 1.5 / rate, 0.15) << "rate " << rate;
    EXPECT_NEAR(m.dominantFrequency, 440, 15) << "rate " << rate;
  }
}

TEST_F(Playback, FileStateTable) {
  TTSPlayback playback(store);
  const QString wav = writeTone("long.wav", 20);

  // Calls that do not fit the current state are ignored: pause while idle, resume while playing,
  // and a second pause while paused all change nothing.
  playback.pause();  // idle: nothing
  EXPECT_EQ(playback.state(), State::idle);
  playback.play(wav);
  EXPECT_EQ(playback.state(), State::playing);
  EXPECT_EQ(playback.currentURL(), wav);
  playback.resume();  // playing: nothing
  EXPECT_EQ(playback.state(), State::playing);
  playback.pause();
  EXPECT_EQ(playback.state(), State::paused);
  playback.pause();
  EXPECT_EQ(playback.state(), State::paused);
  playback.resume();
  EXPECT_EQ(playback.state(), State::playing);
  playback.stop();
  EXPECT_EQ(playback.state(), State::idle);
  // Stop clears the current URL as well as the state.
  EXPECT_TRUE(playback.currentURL().isEmpty());

  // A short file ends by itself.
  playback.play(writeTone("short.wav", 0.3));
  // A file that ends on its own also returns to idle and clears its URL.
  EXPECT_TRUE(waitIdle(playback));
  EXPECT_TRUE(playback.currentURL().isEmpty());

  test::LogCapture log;
  // A missing file leaves playback idle with no URL and logs exactly one failure line.
  playback.play(dir.filePath("missing.wav"));
  EXPECT_EQ(playback.state(), State::idle);
  EXPECT_TRUE(playback.currentURL().isEmpty());
  EXPECT_EQ(log.countStartingWith(QStringLiteral("TTSPlayback failed to play: ")), 1);
}

TEST_F(Playback, PausedFileHoldsItsPlace) {
  TTSPlayback playback(store);
  playback.play(writeTone("half.wav", 0.6));
  // Pausing right after play must keep a 0.6 s file from finishing during a 0.9 s wait. After
  // resume, it must still play to the end.
  playback.pause();
  // While paused the file does not run out.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(900));
  EXPECT_EQ(playback.state(), State::paused);
  playback.resume();
  EXPECT_TRUE(waitIdle(playback));
}

TEST_F(Playback, PrebufferThresholds) {
  // Each case pairs a requested prebuffer with the point at which sound should start.
  struct Case {
    double prebufferSeconds;
    long long startsAt;  // samples scheduled when the sound starts; -1: only at finishStreaming()
  };
  // Zero and negative prebuffers start the sound at once. A 0.5 s prebuffer is 0.5 × 24000 = 12000
  // samples. Infinity and NaN give no reachable threshold, so sound starts only when the stream is
  // finished.
  const std::vector<Case> cases{{0, 0}, {0.5, 12000}, {-1, 0}, {std::numeric_limits<double>::infinity(), -1},
                                {std::numeric_limits<double>::quiet_NaN(), -1}};
  for (const Case& c : cases) {
    TTSPlayback playback(store);
    ASSERT_TRUE(playback.startStreaming(kRate, c.prebufferSeconds));
    EXPECT_EQ(playback.state(), State::playing);
    EXPECT_EQ(playback.streamingPlaybackStarted(), c.startsAt == 0) << c.prebufferSeconds;
    if (c.startsAt > 0) {
      // Enqueues a tone of startsAt - 1 samples, for example 11999 for the 0.5 s case, which must
      // not start the sound. The next single sample reaches the threshold and must start it.
      playback.enqueueStreamingSamples(test::tone(440, double(c.startsAt - 1) / kRate, kRate));
      EXPECT_FALSE(playback.streamingPlaybackStarted());
      playback.enqueueStreamingSamples({0.1f});
      EXPECT_TRUE(playback.streamingPlaybackStarted());
    }
    if (c.startsAt < 0) {
      // With no finite threshold, the buffered 0.2 s starts only at finishStreaming, then plays
      // out and the state returns to idle.
      playback.enqueueStreamingSamples(test::tone(440, 0.2, kRate));
      EXPECT_FALSE(playback.streamingPlaybackStarted());
      playback.finishStreaming();
      EXPECT_TRUE(playback.streamingPlaybackStarted());
      EXPECT_EQ(playback.state(), State::playing);
      EXPECT_TRUE(waitIdle(playback));
    }
    playback.stop();
  }
}

TEST_F(Playback, StreamShorterThanItsPrebufferPlaysWholeAfterFinish) {
  TTSPlayback playback(store);
  // A 5 s prebuffer is 120000 samples, far more than the 0.8 s sent, so nothing plays until the
  // stream is finished.
  ASSERT_TRUE(playback.startStreaming(kRate, 5.0));
  test::SpeakerRecorder recorder(kRate);
  ASSERT_TRUE(recorder.started());
  // Two chunks as 16-bit PCM, as the engines deliver them.
  for (int i = 0; i < 2; ++i) {
    const std::vector<float> half = test::tone(440, 0.4, kRate);
    QByteArray pcm;
    for (float x : half) {
      const qint16 v = pcm16FromFloat(x);
      pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    playback.enqueueStreamingPCM16(pcm);
  }
  EXPECT_EQ(playback.streamingBufferedSamples(), 2 * 9600);
  EXPECT_FALSE(playback.streamingPlaybackStarted());
  playback.finishStreaming();
  EXPECT_EQ(playback.state(), State::playing);
  // Chunks after the end are dropped.
  playback.enqueueStreamingSamples(test::tone(440, 0.2, kRate));
  // The count stays at 19200, so the chunk sent after the end was never buffered.
  EXPECT_EQ(playback.streamingBufferedSamples(), 2 * 9600);
  ASSERT_TRUE(waitIdle(playback));
  EXPECT_FALSE(playback.isStreamActive());
  const test::ToneMeasurement m = test::measureTone(recorder.finish(), kRate, 440);
  // The recording must hold both chunks, 0.8 s within 0.1 s, so the whole buffer plays after
  // finish.
  EXPECT_NEAR(m.seconds, 0.8, 0.1);
}

TEST_F(Playback, StreamEdgesOfTheStateTable) {
  TTSPlayback playback(store);
  // Finishing a stream that received nothing ends it at once.
  ASSERT_TRUE(playback.startStreaming(kRate, 0.35));
  // Nothing was buffered, so finishing goes straight to idle and leaves no active stream.
  playback.finishStreaming();
  EXPECT_EQ(playback.state(), State::idle);
  EXPECT_FALSE(playback.isStreamActive());

  {
    test::LogCapture log;
    // With the stream ended, further samples are refused with a single log line. A sample rate of
    // zero makes startStreaming return false with its own log line and leaves playback idle.
    playback.enqueueStreamingSamples({0.1f});
    EXPECT_EQ(log.count(QStringLiteral("enqueueStreamingSamples: streaming not started")), 1);
    EXPECT_FALSE(playback.startStreaming(0, 0));
    EXPECT_EQ(log.count(QStringLiteral("startStreaming: failed to create AVAudioFormat for sampleRate=0")), 1);
    EXPECT_EQ(playback.state(), State::idle);
  }

  // Pause and resume of a stream; a pause while gathering the prebuffer holds the sound back.
  ASSERT_TRUE(playback.startStreaming(kRate, 0.2));
  // The pause comes before the 0.2 s prebuffer is reached. The 0.5 s chunk then crosses the
  // threshold and the stream counts as started, yet during the 0.8 s wait it stays paused instead
  // of playing to the end.
  playback.pause();
  EXPECT_EQ(playback.state(), State::paused);
  playback.enqueueStreamingSamples(test::tone(440, 0.5, kRate));
  EXPECT_TRUE(playback.streamingPlaybackStarted());
  playback.finishStreaming();
  test::waitUntil([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_EQ(playback.state(), State::paused);
  playback.resume();
  EXPECT_EQ(playback.state(), State::playing);
  EXPECT_TRUE(waitIdle(playback));

  // File playback and streaming never run together.
  playback.play(writeTone("file.wav", 5));
  ASSERT_TRUE(playback.startStreaming(kRate, 0));
  EXPECT_TRUE(playback.currentURL().isEmpty());
  EXPECT_TRUE(playback.isStreamActive());
  playback.play(writeTone("file2.wav", 5));
  EXPECT_FALSE(playback.isStreamActive());
  EXPECT_EQ(playback.state(), State::playing);
  playback.stop();
}

TEST(PlaybackRate, StoredRateIsLimitedOnLoadAndSetRatesAreStoredUnchanged) {
  QTemporaryDir dir;
  // A stored rate is limited to the range 0.5 to 2.0 when loaded, and a missing value loads as
  // 1.0. For example, 3.0 loads as 2.0 and 0.2 loads as 0.5.
  const std::vector<std::pair<std::optional<double>, float>> cases{
      {std::nullopt, 1.0f}, {3.0, 2.0f}, {0.2, 0.5f}, {0.5, 0.5f}, {1.25, 1.25f}};
  int n = 0;
  for (const auto& [stored, loaded] : cases) {
    // Each case uses its own defaults file, so no stored value leaks into the next case.
    UserDefaultsStore store(dir.filePath(QStringLiteral("d%1.json").arg(n++)));
    if (stored) store.set(QString::fromLatin1(TTSPlayback::kRateKey), *stored);
    TTSPlayback playback(store);
    EXPECT_FLOAT_EQ(playback.rate(), loaded);
  }
  UserDefaultsStore store(dir.filePath("set.json"));
  TTSPlayback playback(store);
  // setRate does not limit the value: 3.0 is kept and written to the store as a double, even
  // though loading it later gives 2.0.
  playback.setRate(3.0f);
  EXPECT_FLOAT_EQ(playback.rate(), 3.0f);
  const std::optional<QVariant> written = store.object(QString::fromLatin1(TTSPlayback::kRateKey));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->typeId(), QMetaType::Double);
  EXPECT_DOUBLE_EQ(written->toDouble(), 3.0);
}
