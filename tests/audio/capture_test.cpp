// Capture from the rigs' virtual microphones (plain and Bluetooth) through the sound server.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>

#include "AudioTestSupport.h"
#include "TestSupport.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AudioCaptureService.h"

namespace parlwise {
namespace {

using namespace std::chrono_literals;
using test::rigsAvailable;

// Returns once d of wall time has passed, polled through test::waitUntil with a timeout of d plus
// one second.
void spin(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  test::waitUntil([&] { return t.elapsed() >= d.count(); }, d + 1s);
}

// Renders a sentence to a WAV in its own temporary directory and keeps its mono samples; dir is
// declared first so that wav can be built from it.
struct Speech {
  QTemporaryDir dir;
  QString wav = dir.filePath("speech.wav");
  std::vector<float> samples;
  Speech() {
    EXPECT_TRUE(test::renderSpeech("Please send the quarterly report to the team before Friday", wav));
    samples = test::readWavMono(wav);
  }
};

// Captures while the WAV plays into `feed` and returns the samples.
std::vector<float> captureWhilePlaying(AudioCaptureService& service, const QString& wav, const QString& feed,
                                       std::atomic<float>* quietLevel, std::atomic<float>* loudLevel) {
  std::atomic<float>* current = quietLevel;
  // The level callback raises the peak in whichever atomic target points at. The 300 ms before
  // playback feed quietLevel, and everything after feeds loudLevel.
  std::atomic<std::atomic<float>*> target{current};
  service.setOnAudioLevel([&target](float level) {
    auto* t = target.load();
    if (t && level > t->load()) t->store(level);
  });
  service.startRecording();
  spin(300ms);
  target = loudLevel;
  // paplay returns when playback ends, so the following 300 ms catch the tail of the speech.
  EXPECT_EQ(test::runCommand("paplay", {"-d", feed, wav}, nullptr, 60000), 0);
  spin(300ms);
  auto samples = service.stopRecording();
  // The callback is cleared before returning because it captures target, a local of this function.
  service.setOnAudioLevel({});
  return samples;
}

void expectSameSignal(const std::vector<float>& captured, const std::vector<float>& file) {
  const auto a = test::trimSilence(captured, 0.01f);
  const auto b = test::trimSilence(file, 0.01f);
  ASSERT_FALSE(b.empty());
  // Trimmed lengths may differ by 0.05 s at 16 kHz, that is 800 samples, and RMS by 10 % of the
  // file's RMS.
  EXPECT_NEAR(double(a.size()), double(b.size()), 0.050 * 16000) << "captured " << a.size() << " of " << b.size();
  EXPECT_NEAR(test::rms(a), test::rms(b), 0.10 * test::rms(b));
}

TEST(AudioCapture, RecordsTheMicrophoneAsSixteenKilohertzMono) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  Speech speech;
  AudioCaptureService service;
  std::atomic<int> rawBuffers{0};
  std::atomic<uint32_t> rawFrames{0};
  service.setOnRawAudioBuffer([&](const PcmBuffer& b) {
    rawBuffers++;
    rawFrames = b.frameLength();
  });
  std::atomic<float> quiet{0}, loud{0};
  const auto samples = captureWhilePlaying(service, speech.wav, qEnvironmentVariable("PARLWISE_TEST_MIC_FEED"), &quiet, &loud);
  expectSameSignal(samples, speech.samples);
  // quiet is the peak level before playback, and loud is the peak during it.
  EXPECT_LT(quiet.load(), 0.05f);
  EXPECT_GT(loud.load(), 0.3f);
  EXPECT_GT(rawBuffers.load(), 0);
  // Only the last raw buffer's frame count is checked, and it must be 1024.
  EXPECT_EQ(rawFrames.load(), 1024u);
  // A second recording starts empty.
  service.startRecording();
  // Fewer than 16000 samples, one second at 16 kHz, shows that the earlier recording was not
  // carried over.
  EXPECT_LT(service.stopRecording().size(), size_t(16000));
}

TEST(AudioCapture, PrewarmedEngineServesTheNextRecording) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  test::LogCapture log;
  AudioCaptureService service;
  service.prewarm();
  service.prewarm();
  // Calling prewarm twice logs the prewarm only once.
  EXPECT_EQ(log.count("Audio engine prewarmed"), 1);
  service.startRecording();
  // Starting a recording consumes the prewarmed engine.
  EXPECT_FALSE(service.hasPrewarmedEngine());
  EXPECT_TRUE(log.contains("Using prewarmed audio engine"));
  service.stopRecording();
}

TEST(AudioCapture, StopWithoutRecordingReturnsNothing) {
  test::LogCapture log;
  AudioCaptureService service;
  EXPECT_TRUE(service.stopRecording().empty());
  EXPECT_TRUE(log.contains("Recording stopped, captured 0 samples (0.0s)"));
}

TEST(AudioCapture, DeviceAddedOrRemovedWhileRecordingIsReported) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  AudioCaptureService service;
  int notices = 0;
  service.setOnAudioConfigurationChanged([&] { notices++; });
  // Not recording: no notice.
  const int idle = test::loadPulseModule("module-null-sink", {"sink_name=parlwise_idle_device"});
  spin(300ms);
  test::unloadPulseModule(idle);
  spin(300ms);
  EXPECT_EQ(notices, 0);

  service.startRecording();
  const int added = test::loadPulseModule("module-null-sink", {"sink_name=parlwise_new_device"});
  ASSERT_GE(added, 0);
  EXPECT_TRUE(test::waitUntil([&] { return notices >= 1; }, 5s));
  // Counting from the notices seen after the add lets the removal be checked on its own, even if
  // the add raised several.
  const int before = notices;
  test::unloadPulseModule(added);
  EXPECT_TRUE(test::waitUntil([&] { return notices > before; }, 5s));
  service.stopRecording();
}

TEST(AudioCapture, MicrophoneThatDisappearsMidRecordingIsReportedAndStops) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  const QString previous = test::defaultPulseSource();
  const int sink = test::loadPulseModule("module-null-sink", {"sink_name=parlwise_unplug_feed"});
  const int source = test::loadPulseModule("module-remap-source",
                                           {"master=parlwise_unplug_feed.monitor", "source_name=parlwise_unplug_mic"});
  ASSERT_GE(source, 0);
  test::setDefaultPulseSource("parlwise_unplug_mic");
  {
    AudioCaptureService service;
    int notices = 0;
    service.setOnAudioConfigurationChanged([&] { notices++; });
    service.startRecording();
    spin(200ms);
    // Unloading the remap source takes the default microphone away under a running recording.
    test::unloadPulseModule(source);
    EXPECT_TRUE(test::waitUntil([&] { return notices >= 1; }, 5s));
    service.stopRecording();
    EXPECT_FALSE(service.isRecording());
  }
  // The default source is restored and the feed sink unloaded only after the service has been
  // destroyed.
  test::setDefaultPulseSource(previous);
  test::unloadPulseModule(sink);
}

TEST(AudioCapture, BluetoothMicrophoneIsReadOverItsOwnPath) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  // There is no Bluetooth input before the virtual headset exists.
  EXPECT_FALSE(isDefaultInputBluetooth());
  Speech speech;
  test::VirtualBluetoothMicrophone headset;
  ASSERT_TRUE(headset.ok());
  EXPECT_TRUE(isDefaultInputBluetooth());
  test::LogCapture log;
  AudioCaptureService service;
  std::atomic<uint32_t> rawChannels{0};
  std::atomic<double> rawRate{0};
  service.setOnRawAudioBuffer([&](const PcmBuffer& b) {
    rawChannels = b.format.channelCount;
    rawRate = b.format.sampleRate;
  });
  int notices = 0;
  service.setOnAudioConfigurationChanged([&] { notices++; });
  std::atomic<float> quiet{0}, loud{0};
  const auto samples = captureWhilePlaying(service, speech.wav, headset.feedSink(), &quiet, &loud);
  expectSameSignal(samples, speech.samples);
  EXPECT_GT(loud.load(), 0.3f);
  // The headset's own format reaches the raw listener.
  EXPECT_EQ(rawChannels.load(), 2u);
  EXPECT_EQ(rawRate.load(), 44100.0);
  EXPECT_TRUE(log.contains("Bluetooth recording started via AVCaptureSession"));
  EXPECT_EQ(log.count("BluetoothAudioCapture stopped"), 1);
  // The plain capture path must not log its start when the Bluetooth path is taken.
  EXPECT_FALSE(log.contains("Recording started"));
}

TEST(BluetoothAudioCapture, WithoutASoundServerThereIsNoDevice) {
  const QByteArray server = qgetenv("PULSE_SERVER");
  // Pointing PULSE_SERVER at a socket path that does not exist makes the sound server unreachable;
  // the saved value is put back at the end.
  qputenv("PULSE_SERVER", "unix:/nonexistent/parlwise-no-server");
  test::LogCapture log;
  EXPECT_FALSE(isDefaultInputBluetooth());
  BluetoothAudioCapture capture;
  try {
    capture.start([](const SampleBuffer&) {});
    ADD_FAILURE() << "started without a server";
  } catch (const BluetoothAudioCaptureError& e) {
    EXPECT_EQ(e.code(), BluetoothAudioCaptureError::Code::noAudioDevice);
    EXPECT_EQ(e.description(), "No audio input device available.");
  }
  EXPECT_FALSE(capture.isRunning());
  // Calling stop() on a capture that never started must not log a stop.
  capture.stop();
  EXPECT_FALSE(log.contains("BluetoothAudioCapture stopped"));
  qputenv("PULSE_SERVER", server);
}

TEST(AudioCapture, AnalyzerReadsABluetoothHeadsetThroughItsOwnPath) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  Speech speech;
  test::VirtualBluetoothMicrophone headset;
  ASSERT_TRUE(headset.ok());
  test::LogCapture log;
  AppleSpeechAnalyzerService analyzer;
  std::atomic<int> partials{0};
  analyzer.onPartialResult = [&](const QString&) { partials++; };
  analyzer.prewarm();
  // The start task is awaited before playback, so the whole sentence reaches the analyzer.
  test::await(analyzer.startRecording("en"));
  ASSERT_EQ(test::runCommand("paplay", {"-d", headset.feedSink(), speech.wav}, nullptr, 60000), 0);
  const QString text = test::await(analyzer.stopRecording());
  EXPECT_FALSE(text.isEmpty());
  EXPECT_GT(partials.load(), 0);
  EXPECT_TRUE(log.contains("Using Bluetooth AVCaptureSession for SpeechAnalyzer"));
  EXPECT_TRUE(log.contains("SpeechAnalyzer recognition started (language: en, locale: en-US, bluetooth: true)"));
  EXPECT_TRUE(analyzer.hasPrewarmedEngine()) << "the prewarmed engine stays for a later recognition";
  EXPECT_EQ(log.lines().filter("Tap health").size(), 0);
}

}  // namespace
}  // namespace parlwise
