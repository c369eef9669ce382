// The Read Aloud page's logic: the sections' looks from their inputs, the last-synthesis saves,
// and the local section over the real read-aloud service with a scripted engine and hub.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ReadAloudRig.h"
#include "TestSupport.h"
#include "ui/readaloud/TTSDownloadControlsModel.h"
#include "ui/readaloud/TTSQwen3LocalSectionModel.h"
#include "ui/readaloud/TTSSectionsPresentation.h"

namespace parlwise::ui {
namespace {

using State = TTSPlayback::State;

// Shown by the rows: play needs cached audio and an idle state. Pause or Resume and Stop work only
// while playing or paused, and both of those states disable synthesis. The middle button reads
// Resume only when paused. Synthesizing changes the title in every case, but the button stays
// enabled only in the row whose last input flag is true.
TEST(ReadAloudSections, PlaybackRowFollowsThePlaybackStateAndTheSynthesis) {
  struct Case {
    const char* name;
    PlaybackControlsInput in;
    bool play, middle, stop, synthesize;
    const char* middleTitle;
    const char* synthesizeTitle;
  };
  const std::vector<Case> cases = {
      {"nothing cached", {State::idle, false, true, false, true}, false, false, false, true, "Pause", "Synthesize"},
      {"cached, idle", {State::idle, false, true, true, true}, true, false, false, true, "Pause", "Regenerate"},
      {"playing", {State::playing, false, true, true, true}, false, true, true, false, "Pause", "Regenerate"},
      {"paused", {State::paused, false, true, true, true}, false, true, true, false, "Resume", "Regenerate"},
      {"not allowed", {State::idle, false, false, true, true}, true, false, false, false, "Pause", "Regenerate"},
      {"synthesizing", {State::idle, true, false, true, true}, false, false, false, true, "Pause", "Synthesizing…"},
      {"synthesizing, no cancel", {State::idle, true, false, false, false}, false, false, false, false, "Pause",
       "Synthesizing…"},
  };
  for (const auto& c : cases) {
    // Labels every failed expectation with the row's name, since the loop runs every row in one
    // test.
    SCOPED_TRACE(c.name);
    const PlaybackControls out = presentPlaybackControls(c.in);
    EXPECT_EQ(out.playEnabled, c.play);
    EXPECT_EQ(out.middleEnabled, c.middle);
    EXPECT_EQ(out.stopEnabled, c.stop);
    EXPECT_EQ(out.synthesizeEnabled, c.synthesize);
    EXPECT_EQ(out.middleTitle, QString::fromUtf8(c.middleTitle));
    EXPECT_EQ(out.synthesizeTitle, QString::fromUtf8(c.synthesizeTitle));
    // The spinner always follows the synthesizing input, whatever the other flags are.
    EXPECT_EQ(out.synthesizeShowsSpinner, c.in.isSynthesizing);
  }
}

TEST(ReadAloudSections, SpeedsDurationLineAndCharacterCount) {
  // Choices match exactly: 0.75 is index 0, 2.0 is index 4, and 1.5 is index 3.
  EXPECT_EQ(speedChoiceIndex(0.75f), 0);
  EXPECT_EQ(speedChoiceIndex(2.0f), 4);
  EXPECT_EQ(speedChoiceIndex(0.5f), -1);  // a stored rate off the choices selects none
  EXPECT_EQ(speedChoices()[3].label, QStringLiteral("1.5×"));
  // The duration is rounded to one decimal (12.34 gives 12.3, 0.04 gives 0.0), and the character
  // part is omitted when no count is given.
  EXPECT_EQ(durationLine(12.34, 456), QStringLiteral("Duration: 12.3s · Chars: 456"));
  EXPECT_EQ(durationLine(0.04, std::nullopt), QStringLiteral("Duration: 0.0s"));
  // Counted by grapheme: space, e with its combining accent, newline, the pair of regional
  // indicators and the final space make 5, although there are more code units.
  EXPECT_EQ(graphemeCount(QStringLiteral(" e\u0301\n\U0001F1EF\U0001F1F5 ")), 5);
  EXPECT_EQ(graphemeCount(QString()), 0);
  ASSERT_EQ(qwen3Voices().size(), 9u);
  EXPECT_EQ(qwen3Voices()[3].rawValue, QStringLiteral("ono_anna"));
  EXPECT_EQ(qwen3Voices()[8].label, QStringLiteral("Uncle Fu (♂)"));
}

TEST(ReadAloudSections, VideoButtonIsBusyExactlyWhileTheExportRuns) {
  QTemporaryDir dir;
  // The same export runs once succeeding and once throwing, and in both cases the busy flag must
  // clear.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    TTSDownloadHelpers helpers;
    helpers.chooseDestination = [&](const TTSSavePanelRequest&) { return std::optional(dir.filePath("v.mp4")); };
    helpers.reveal = [](const QString&) {};
    helpers.exportVideo = [fails](TTSVideoExporter::ExportInput input) -> QCoro::Task<> {
      // The 30 ms sleep keeps the export running long enough for the busy checks and the second
      // press to happen during it.
      co_await parlwise::sleepFor(parlwise::Clock::system(), std::chrono::milliseconds(30));
      if (fails) throw TTSVideoExportError::missingAudioTrack();
      test::writeFile(input.outputURL, QByteArray(2000, 'v'));
    };
    TTSDownloadControlsModel model(helpers);
    QStringList errors;
    QObject::connect(&model, &TTSDownloadControlsModel::errorOccurred, [&](const QString& e) { errors << e; });
    EXPECT_FALSE(model.isVisible());
    model.setValues(dir.filePath("speech.wav"), 1.26, std::nullopt, QStringLiteral("text"));
    EXPECT_TRUE(model.isVisible());
    // A duration of 1.26 s is shown as 1.3s, and without a character count the line has no Chars
    // part.
    EXPECT_EQ(model.durationText(), QStringLiteral("Duration: 1.3s"));
    model.exportMP4();
    EXPECT_TRUE(model.isExportingVideo());
    // On failure only one message arrives, so this press started no second export.
    model.exportMP4();  // a second press while busy does nothing
    ASSERT_TRUE(test::waitUntil([&] { return !model.isExportingVideo(); }));
    EXPECT_EQ(errors, fails ? QStringList{QStringLiteral("Audio track missing in source WAV")} : QStringList{});
  }
}

// The rig is declared first, so it is built before the model that takes references to its service,
// playback and defaults, and destroyed after it.
struct Section {
  test::ReadAloudRig rig;
  TTSQwen3LocalSectionModel model{*rig.service, rig.playback, rig.defaults};
};

TEST(ReadAloudLocalSection, FromNothingOnDiskToAPlayedSynthesis) {
  Section s;
  auto& m = s.model;
  m.appear();
  // When the section first appears, it stores "large" as the model size, and the ~2 GB estimate
  // below belongs to that size.
  EXPECT_EQ(s.rig.defaults.stringForKey("ttsTabQwen3ModelSize"), QStringLiteral("large"));
  EXPECT_FALSE(m.isCached());
  EXPECT_EQ(m.diskSizeText(), QStringLiteral("~2 GB"));
  EXPECT_EQ(m.modelRow().value("statusSymbol"), QStringLiteral("circle.dashed"));
  EXPECT_EQ(m.modelRow().value("action"), QStringLiteral("download"));

  m.downloadModel();
  // The rig's hub writes a checkpoint after the download, and the service's cache revision counts
  // it.
  ASSERT_TRUE(test::waitUntil([&] { return s.rig.service->localModelCacheRevision() == 1; }));
  // At once, although the folders were listed as empty a moment ago.
  EXPECT_TRUE(m.isCached());
  EXPECT_NE(m.diskSizeText(), QStringLiteral("~2 GB"));
  EXPECT_EQ(m.modelRow().value("statusSymbol"), QStringLiteral("circle"));
  EXPECT_EQ(m.modelRow().value("action"), QStringLiteral("load"));

  m.tapStatusIcon();  // the same as "Load model"
  ASSERT_TRUE(test::waitUntil([&] { return m.isLoaded(); }));
  EXPECT_EQ(m.modelRow().value("statusSymbol"), QStringLiteral("checkmark.circle.fill"));
  EXPECT_FALSE(m.canSynthesize());  // an empty editor

  // Three characters are counted, so the button is enabled, but the service trims the text to
  // nothing and the engine receives no request.
  m.setInputText(QStringLiteral("  \n"));
  EXPECT_EQ(m.charCountText(), QStringLiteral("3 chars"));
  EXPECT_TRUE(m.canSynthesize());
  m.synthesize();  // trimmed to nothing: the service goes back to idle and nothing is spoken
  EXPECT_EQ(s.rig.service->phase(), TTSReadAloudService::Phase::idle);
  EXPECT_TRUE(s.rig.engine()->requests.empty());

  m.setInputText(QStringLiteral("こんにちは"));
  // Voice index 4 is sent to the engine as "ryan", and the request carries "ja" for this text.
  m.setSelectedVoice(4);
  m.synthesize();
  ASSERT_TRUE(test::waitUntil([&] { return s.rig.service->phase() == TTSReadAloudService::Phase::ready; }));
  ASSERT_EQ(s.rig.engine()->requests.size(), 1u);
  EXPECT_EQ(s.rig.engine()->requests[0].voice, QStringLiteral("ryan"));
  EXPECT_EQ(s.rig.engine()->requests[0].language, QStringLiteral("ja"));
  const QString wav = s.rig.service->lastWAVURL();
  EXPECT_EQ(m.cachedAudioURL(), wav);
  EXPECT_EQ(m.playbackControls().value("synthesizeTitle"), QStringLiteral("Regenerate"));
  auto* downloads = static_cast<TTSDownloadControlsModel*>(m.downloads());
  EXPECT_TRUE(downloads->isVisible());
  EXPECT_EQ(downloads->durationText(), QStringLiteral("Duration: 0.3s"));

  // Surrounding white space still finds the audio; another voice or text does not, until back.
  m.setInputText(QStringLiteral("\n こんにちは \n"));
  EXPECT_EQ(m.cachedAudioURL(), wav);
  m.setSelectedVoice(0);
  EXPECT_TRUE(m.cachedAudioURL().isEmpty());
  m.setSelectedVoice(4);
  m.setInputText(QStringLiteral("こんにちは!"));
  EXPECT_TRUE(m.cachedAudioURL().isEmpty());
  m.setInputText(QStringLiteral("こんにちは"));
  EXPECT_EQ(m.cachedAudioURL(), wav);
  m.stopPlayback();
}

TEST(ReadAloudLocalSection, TextIsKeptInTheSettingsAndFailuresReachTheErrorLines) {
  Section s;
  auto& m = s.model;
  m.setInputText(QStringLiteral("kept text"));
  EXPECT_EQ(s.rig.defaults.stringForKey("ttsTabLastText"), QStringLiteral("kept text"));
  // A freshly built section reads the text back from the defaults store, so the text survives a
  // new model.
  EXPECT_EQ(TTSQwen3LocalSectionModel(*s.rig.service, s.rig.playback, s.rig.defaults).inputText(),
            QStringLiteral("kept text"));

  // Synthesis without a model: the service fails and the section shows its message.
  m.appear();
  // No model has been loaded, so the service moves to failed and the section shows its message.
  m.synthesize();
  ASSERT_TRUE(test::waitUntil([&] { return s.rig.service->phase() == TTSReadAloudService::Phase::failed; }));
  EXPECT_EQ(m.errorMessage(), QStringLiteral("Local TTS model is not loaded. Please load the model first."));

  // A failing load: its description in the error section and the log, the engine's message in
  // the header and the row, which stays after a new action clears the error section.
  s.rig.scripted.failPrepare = true;
  test::LogCapture log;
  const QString thrown = TTSError::engineUnavailable(QStringLiteral("weights missing")).description();
  m.loadModel();
  ASSERT_TRUE(test::waitUntil([&] { return m.errorMessage() == thrown; }));
  EXPECT_EQ(m.engineFailureMessage(), QStringLiteral("weights missing"));
  EXPECT_EQ(log.count(QStringLiteral("[TTS/Qwen3 UI] load failed: ") + thrown), 1);
  // A new action clears the error line, but the engine failure message stays.
  m.downloadModel();
  EXPECT_TRUE(m.errorMessage().isEmpty());
  EXPECT_EQ(m.engineFailureMessage(), QStringLiteral("weights missing"));
}

TEST(ReadAloudLocalSection, AnEngineOfAnotherSizeIsUnloadedWhenTheSectionAppears) {
  Section s;
  // The small engine is prepared directly on the service, while the section stores the large size,
  // so appear() finds a mismatched engine and unloads it.
  auto preparing = s.rig.service->prepareLocalEngine(Qwen3TTSModelSize::small);
  test::await(std::move(preparing));
  ASSERT_NE(s.rig.service->localEngine(), nullptr);
  EXPECT_FALSE(s.model.isLoaded());
  s.model.appear();
  EXPECT_TRUE(test::waitUntil([&] { return s.rig.service->localEngine() == nullptr; }));
}

}  // namespace
}  // namespace parlwise::ui
