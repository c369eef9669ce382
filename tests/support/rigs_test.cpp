// Each rig of with-rigs.sh proven with one real use.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <vector>

#include "TestSupport.h"

using namespace parlwise::test;

namespace {

// Seconds between the first and the last sample louder than `threshold`.
double loudSpanSeconds(const QString& wav, float threshold = 0.05f) {
  // Returns -1 if the file cannot be opened and 0 if no sample passes the threshold.
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.toUtf8().constData(), SFM_READ, &info);
  if (!f) return -1;
  std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  long first = -1, last = -1;
  for (long i = 0; i < info.frames; ++i) {
    // Index i × channels reads only the first channel of each frame.
    if (std::fabs(frames[size_t(i) * size_t(info.channels)]) > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  // Inclusive span; e.g. loud frames 3200 through 19199 at 16000 Hz give 16000 / 16000 = 1.0 s.
  return first < 0 ? 0 : double(last - first + 1) / info.samplerate;
}

}  // namespace

class Rigs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rigsAvailable()) GTEST_SKIP() << "run inside tests/support/with-rigs.sh";
  }
};

TEST_F(Rigs, WindowIsMappedOnTheXServer) {
  QWidget w;
  w.setWindowTitle("parlwise-rig-probe");
  w.resize(200, 100);
  w.show();
  // Waits until the window is exposed, so xwininfo can find it.
  ASSERT_TRUE(waitUntil([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
  QByteArray out;
  // xwininfo finds the window by the title set above.
  ASSERT_EQ(runCommand("xwininfo", {"-name", "parlwise-rig-probe"}, &out), 0) << out.constData();
  EXPECT_TRUE(out.contains("IsViewable")) << out.constData();
}

TEST_F(Rigs, WavPlayedIntoVirtualMicrophoneIsRecordedBack) {
  QTemporaryDir dir;
  const QString tone = dir.filePath("tone.wav"), recorded = dir.filePath("recorded.wav");
  // A 1 s, 440 Hz tone at volume 0.5 with 0.2 s of silence on each side, so only the tone should
  // pass the 0.05 threshold.
  ASSERT_EQ(runCommand("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", "1.0", "sine", "440",
                               "vol", "0.5", "pad", "0.2", "0.2"}),
            0);
  QProcess rec;
  rec.start("parecord", {"--latency-msec=20", "-d", qEnvironmentVariable("PARLWISE_TEST_MIC"), "--rate=16000", "--channels=1",
                         "--file-format=wav", recorded});
  ASSERT_TRUE(rec.waitForStarted());
  // Lets parecord begin capturing before playback starts, and the second pause catches the tail.
  QThread::msleep(300);
  ASSERT_TRUE(playIntoMicrophone(tone));
  QThread::msleep(300);
  ::kill(pid_t(rec.processId()), SIGINT);  // parecord flushes its buffer on SIGINT only
  ASSERT_TRUE(rec.waitForFinished(5000));
  // The recorded tone must last 1 s within 50 ms.
  EXPECT_NEAR(loudSpanSeconds(recorded), 1.0, 0.05);
}

TEST_F(Rigs, SecretIsStoredAndReadBackThroughSecretService) {
  QProcess store;
  store.start("secret-tool", {"store", "--label=parlwise rig probe", "service", "parlwise-rig", "account", "probe"});
  ASSERT_TRUE(store.waitForStarted());
  // secret-tool store reads the secret from standard input, so the channel is closed to end the
  // input.
  store.write("s3cret-value");
  store.closeWriteChannel();
  ASSERT_TRUE(store.waitForFinished());
  ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().constData();
  QByteArray out;
  ASSERT_EQ(runCommand("secret-tool", {"lookup", "service", "parlwise-rig", "account", "probe"}, &out), 0);
  EXPECT_EQ(out, QByteArray("s3cret-value"));
  // Removes the probe entry again.
  EXPECT_EQ(runCommand("secret-tool", {"clear", "service", "parlwise-rig", "account", "probe"}), 0);
}
