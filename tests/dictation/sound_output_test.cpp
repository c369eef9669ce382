// The start and stop sounds on a machine with two outputs whose default is not the first
// (a monitor's speakers and a headset): a sound server of this test's own, so that changing
// its default output disturbs no other test. Its outputs' monitors record what each one plays.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

#include "DictationFixture.h"
#include "dictation/RecordingSoundPlayer.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

// A PulseAudio daemon with the outputs "speakers" (first) and "headset" (the default).
class OwnSoundServer {
 public:
  OwnSoundServer() {
    const QString socket = dir_.filePath("native");
    QFile config(dir_.filePath("default.pa"));
    if (!config.open(QIODevice::WriteOnly)) return;
    config.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                                "load-module module-null-sink sink_name=speakers\n"
                                "load-module module-null-sink sink_name=headset\n"
                                "set-default-sink headset\n")
                     .arg(socket)
                     .toUtf8());
    config.close();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.path());
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // the rigs' daemon holds the sound server's bus name
    daemon_.setProcessEnvironment(env);
    daemon_.start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
                                 config.fileName(), "--log-target=file:" + dir_.filePath("pulse.log")});
    server_ = "unix:" + socket;
    ok_ = daemon_.waitForStarted(10000) &&
          waitUntil([&] { return pactl({"info"}) == 0; }, 10s);
  }
  ~OwnSoundServer() {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  bool ok() const { return ok_; }
  const QString& server() const { return server_; }
  int pactl(QStringList args) const { return runCommand("pactl", QStringList{"--server=" + server_} + args); }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString server_;
  bool ok_ = false;
};

// Records one output's monitor of the own server as 16 kHz mono samples.
class MonitorRecorder {
 public:
  MonitorRecorder(const QString& server, const QString& sink) {
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { data_ += process_.readAllStandardOutput(); });
    process_.start("parec", {"--server=" + server, "--device=" + sink + ".monitor", "--format=s16le", "--rate=16000",
                             "--channels=1", "--raw", "--latency-msec=10"});
    started_ = process_.waitForStarted(10000) && waitUntil([this] { return data_.size() > 3200; }, 20s);
  }
  ~MonitorRecorder() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool started() const { return started_; }
  qsizetype mark() const { return data_.size(); }
  // The samples at least this loud recorded since `mark`.
  int loudSince(qsizetype mark, float level) const {
    const QByteArray chunk = data_.mid(mark);
    const auto* pcm = reinterpret_cast<const int16_t*>(chunk.constData());
    return int(std::count_if(pcm, pcm + chunk.size() / 2, [level](int16_t s) { return std::abs(s) / 32768.0f >= level; }));
  }

 private:
  QProcess process_;
  QByteArray data_;
  bool started_ = false;
};

constexpr float kAudible = 0.02f;

}  // namespace

TEST(RecordingSoundOutput, TheSoundsPlayWhereTheUserListensAndFollowTheDefault) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the sound server programs";
  OwnSoundServer server;
  ASSERT_TRUE(server.ok());
  // Before anything of Qt Multimedia opens its connection.
  qputenv("PULSE_SERVER", server.server().toUtf8());
  ASSERT_TRUE(waitUntil([] { return QMediaDevices::defaultAudioOutput().id() == "headset"; }, 10s))
      << QMediaDevices::defaultAudioOutput().id().constData();

  DictationFixture fx;
  fx.settings->setPlaySoundFeedback(true);
  fx.settings->setStartSoundName("Hero");
  fx.settings->setStopSoundName("Glass");
  RecordingSoundPlayer player(*fx.settings);

  struct Step {
    const char* name;
    std::function<void()> play;
  };
  const std::vector<Step> steps = {{"start sound", [&] { player.playStartSound(); }},
                                   {"stop sound", [&] { player.playStopSound(); }}};
  for (const char* output : {"headset", "speakers"}) {
    SCOPED_TRACE(output);
    if (QString(output) == "speakers") {
      // The user switches the default output: the next sounds follow it.
      ASSERT_EQ(server.pactl({"set-default-sink", output}), 0);
    }
    // Made after the switch: the server moves recordings of the old default's monitor along.
    MonitorRecorder speakers(server.server(), "speakers");
    MonitorRecorder headset(server.server(), "headset");
    ASSERT_TRUE(speakers.started());
    ASSERT_TRUE(headset.started());
    MonitorRecorder& listened = QString(output) == "headset" ? headset : speakers;
    MonitorRecorder& other = QString(output) == "headset" ? speakers : headset;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const qsizetype listenedMark = listened.mark();
      const qsizetype otherMark = other.mark();
      step.play();
      EXPECT_TRUE(waitUntil([&] { return listened.loudSince(listenedMark, kAudible) > 200; }, 10s));
      waitUntil([] { return false; }, 3s);  // the sound to its end
      EXPECT_EQ(other.loudSince(otherMark, kAudible), 0);
    }
  }
}
