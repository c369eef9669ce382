// One dictation as a user makes it: the default engine, speech into the virtual microphone,
// the text pasted into a text field of another X client and kept in the day's history.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include "DictationFixture.h"
#include "SilentDictationParts.h"
#include "SpeechFixtures.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "dictation/CrashRecoveryService.h"
#include "dictation/HintPromptService.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "readaloud/playback/TTSPlayback.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

TEST(EndToEnd, SpokenSentenceArrivesInTheFocusedFieldAndTheHistory) {
  // The paste goes through the X server into a separate X client, so the test needs the rigs and
  // Qt on the xcb platform.
  if (!rigsAvailable() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  TemporaryHome home;
  UserDefaultsStore store{home.configHome() + "/defaults.json"};
  AnalyticsClient analyticsClient;
  AnalyticsService analytics{analyticsClient, store, Clock::system()};
  SettingsManager settings{store, analytics};
  // With refinement off, the delivered text does not depend on a language model's output.
  settings.setUseLLMRefinement(false);
  AppState appState;
  appState.setSelectedLanguage("en");
  AudioCaptureService capture;
  AppleSpeechService speech;
  ASRBenchmarkService asr;
  NoPanel panel;
  HintPromptService dictionary{analytics};
  TextInjectionService injection;
  TranscriptionHistoryService history;
  NoRefinement llm;
  PostProcessingPipeline pipeline{
      {settings, dictionary, llm, nullptr, injection, history, nullptr, &appState.dictation(), analytics, Clock::system()}};
  CrashRecoveryService recovery;
  TTSPlayback playback;
  RecordingCoordinator coordinator({appState, capture, asr, speech, panel, settings, pipeline, dictionary, llm, nullptr,
                                    recovery, nullptr, analytics, store, playback, nullptr, Clock::system()});
  coordinator.prewarm();

  QProcess field;
  QString fieldText;
  bool ready = false;
  // The paste target prints "READY" once its field has focus and "TEXT " plus the hex of its whole
  // UTF-8 text on every change, so the last line holds the current field text.
  QObject::connect(&field, &QProcess::readyReadStandardOutput, [&] {
    while (field.canReadLine()) {
      const QByteArray line = field.readLine().trimmed();
      if (line == "READY") ready = true;
      if (line.startsWith("TEXT ")) fieldText = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
    }
  });
  field.start(PARLWISE_PASTE_TARGET);
  // Recording starts only after the field has focus; otherwise the paste would go to whatever
  // window held focus.
  ASSERT_TRUE(waitUntil([&] { return ready; }, 10s));

  coordinator.startRecording();
  ASSERT_EQ(appState.recordingState(), RecordingState::recording);
  ASSERT_TRUE(playIntoMicrophone(spokenSentences().front().wav));
  coordinator.stopRecording();
  // Idle marks the end of transcription, post-processing and paste; 30 s bounds the whole run.
  ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::idle; }, 30s));

  const QString delivered = appState.transcribedText();
  EXPECT_FALSE(delivered.trimmed().isEmpty());
  // The field reports its entire contents, so equality means exactly the dictation arrived, and
  // nothing more.
  EXPECT_TRUE(waitUntil([&] { return fieldText == delivered; }, 5s)) << fieldText.toStdString();
  const auto entries = history.entries(QDate::currentDate());
  // A temporary home starts the day file empty, so this dictation should be its only entry.
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].text, delivered);
  // Ends the field process and waits for it, so it does not outlive the test.
  field.kill();
  field.waitForFinished(2000);
}
