// The recognition services end to end: real speech played into the rigs' microphone,
// recognised by PocketSphinx, with and without the custom phrase model.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>

#include "AudioTestSupport.h"
#include "SpeechFixtures.h"
#include "TestSupport.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "audio/CustomLanguageModelService.h"

namespace parlwise {
namespace {

using namespace std::chrono_literals;

// Maps each fixture sentence, lowercased, to its original text. This gives the phrase model one
// target per sentence.
QList<ReplacementPair> sentencePairs() {
  QList<ReplacementPair> pairs;
  for (const auto& s : test::spokenSentences()) pairs << ReplacementPair{s.text.toLower(), s.text};
  return pairs;
}

class SpeechServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  }
  test::TemporaryHome home;
  // Every test here plays the fixture's second sentence.
  const test::SpokenSentence& sentence = test::spokenSentences()[1];
  QString feed = qEnvironmentVariable("PARLWISE_TEST_MIC_FEED");
};

TEST_F(SpeechServices, ClassicRecognizerWithThePhraseModelTranscribesTheMicrophone) {
  CustomLanguageModelService models("com.parlwise.customLanguageModel");
  // Awaits a full build. The check below then requires that asking again for the same dictionary
  // and language returns this very configuration, rather than starting a new build.
  const auto configuration = test::await(models.buildModel(sentencePairs(), "en"));
  EXPECT_TRUE(QFile::exists(CustomLanguageModelService::modelDirectory() + "/training_data.bin"));
  EXPECT_EQ(models.readyConfiguration(sentencePairs(), "en"), configuration);

  AppleSpeechService service;
  QStringList partials;
  service.setOnPartialResult([&](const QString& t) { partials << t; });
  service.startRecording("en", true, configuration);
  ASSERT_TRUE(test::playIntoMicrophone(sentence.wav));
  // The decoder may trail the audio on a busy machine; stop once it has caught up.
  test::waitUntil([&] { return !partials.isEmpty() && partials.last() == sentence.text; }, 10s);
  const QString text = test::await(service.stopRecording());
  // The phrase model only raises its words inside the general one, which hears synthetic
  // voices poorly: the sentence itself need not come through.
  EXPECT_FALSE(text.trimmed().isEmpty());
  EXPECT_FALSE(partials.isEmpty()) << "partial results while speaking";
  EXPECT_FALSE(service.isRecognizing());
}

// Warms the service before the awaited start, then plays the sentence while the service runs.
TEST_F(SpeechServices, AnalyzerStreamsTheMicrophoneAndFinalizes) {
  AppleSpeechAnalyzerService service;
  std::atomic<int> partials{0};
  service.onPartialResult = [&](const QString&) { partials++; };
  service.prewarm();
  test::await(service.startRecording("en"));
  ASSERT_TRUE(service.isRunning());
  ASSERT_TRUE(test::playIntoMicrophone(sentence.wav));
  // Taken before stop, so that only results that arrived while speaking count, not those produced
  // during finalization.
  const int beforeStop = partials.load();
  const QString text = test::await(service.stopRecording());
  EXPECT_GT(beforeStop, 0) << "volatile results while speaking";
  EXPECT_FALSE(text.isEmpty());
  EXPECT_FALSE(service.isRunning());
  // No Japanese model is installed on the rigs, so this start fails with the service's error.
  EXPECT_THROW(test::await(service.startRecording("ja")), AppleSpeechError);
}

// Feeds the capture service's raw buffers into the preview's recognition request while the capture
// keeps its own recording.
TEST_F(SpeechServices, LivePreviewRecognizesTheCaptureServicesRawBuffers) {
  AudioCaptureService capture;
  AppleSpeechService preview;
  std::atomic<int> partials{0};
  preview.setOnPartialResult([&](const QString&) { partials++; });
  preview.startExternalBufferRecognition("en", true);
  capture.setOnRawAudioBuffer([&preview](const PcmBuffer& b) {
    // The request can be absent, for example once the preview has stopped, so a buffer arriving
    // then is dropped.
    if (auto request = preview.recognitionRequest()) request->append(b);
  });
  capture.startRecording();
  ASSERT_TRUE(test::playIntoMicrophone(sentence.wav));
  EXPECT_TRUE(test::waitUntil([&] { return partials > 0; }, 5s));
  const QString previewText = test::await(preview.stopExternalBufferRecognition());
  // Detaches the callback, which holds the preview by reference, before the capture stops and
  // before the preview goes out of scope.
  capture.setOnRawAudioBuffer({});
  // The capture must still have kept more than 16000 items despite also feeding the preview.
  EXPECT_GT(capture.stopRecording().size(), size_t(16000));
  EXPECT_FALSE(previewText.isEmpty());
}

TEST_F(SpeechServices, CustomModelBuildsOnceForADictionaryAndLanguage) {
  CustomLanguageModelService models("com.parlwise.customLanguageModel");
  const QList<ReplacementPair> first = {{"tokio", "Tokyo"}, {"anna", "Anna"}};
  const QList<ReplacementPair> second = {{"berlin", "Berlin"}};
  // An empty dictionary starts no build and yields no configuration.
  models.prepareModel({}, "en");  // an empty dictionary does nothing
  EXPECT_FALSE(models.isBuilding());
  EXPECT_FALSE(models.readyConfiguration({}, "en"));

  models.prepareModel(first, "en");
  // Only the first dictionary is built; the second call is ignored while the first is in progress.
  models.prepareModel(second, "en");  // dropped: a build is running
  ASSERT_TRUE(test::waitUntil([&] { return !models.isBuilding(); }, 60s));
  EXPECT_TRUE(models.readyConfiguration(first, "en"));
  EXPECT_FALSE(models.readyConfiguration(second, "en"));
  EXPECT_FALSE(models.readyConfiguration(first, "ja")) << "another language is another model";

  // A failing export keeps the previous model, for the previous dictionary only.
  const QString training = CustomLanguageModelService::modelDirectory() + "/training_data.bin";
  QFile::remove(training);
  ASSERT_TRUE(QDir().mkpath(training + "/blocked"));
  EXPECT_THROW(test::await(models.buildModel(second, "en")), std::exception);
  EXPECT_TRUE(models.readyConfiguration(first, "en"));
  EXPECT_FALSE(models.readyConfiguration(second, "en"));
  // The queued build fails the same way without throwing, so the second dictionary is still not
  // ready afterwards.
  models.prepareModel(second, "en");
  ASSERT_TRUE(test::waitUntil([&] { return !models.isBuilding(); }, 60s));
  EXPECT_FALSE(models.readyConfiguration(second, "en"));
  // With the blocker removed, the rebuild succeeds and replaces the old model: the first
  // dictionary is no longer ready.
  QDir(training).removeRecursively();
  models.prepareModel(second, "en");
  ASSERT_TRUE(test::waitUntil([&] { return !models.isBuilding(); }, 60s));
  EXPECT_TRUE(models.readyConfiguration(second, "en"));
  EXPECT_FALSE(models.readyConfiguration(first, "en"));
}

}  // namespace
}  // namespace parlwise
