// The developer view: its view-model's rules as tables, then the real view under the X server
// driven with mouse and keys through a load, a text generation, a file and a transcription,
// with screenshots of each state.
#include <gtest/gtest.h>

#include <functional>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "../ui/UiTestSupport.h"
#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4Session.h"
#include "gemma4/ui/Gemma4VerificationModel.h"
#include "gemma4/ui/Gemma4Views.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;
using Kind = Gemma4SessionManager::Kind;

TEST(Gemma4VerificationModel, TextsInstructionsAndBudgets) {
  // Both times are shown with two decimals and the rate with one decimal, joined by " · ".
  EXPECT_EQ(statisticsText(12, 0.5, 2.25, 10), QString::fromUtf8("prompt=12 · prefill=0.50s · generate=2.25s · 10.0 tok/s"));
  // "e" plus a combining acute accent counts as one grapheme, and the two regional indicators of
  // the flag count as one. With "a" and "b" that gives 4.
  EXPECT_EQ(graphemeCount(QString::fromUtf8("e\u0301🇯🇵ab")), 4);
  struct Case {
    const char* mode;
    const char* language;
    const char* instruction;
  };
  // The locator points at a folder that does not exist. The text and budget rules checked here
  // work without any files.
  Gemma4VerificationModel m(Gemma4ResourceLocator("/nonexistent"), nullptr);
  // With "auto" the language name is left out of the sentence. The ast cases expect the
  // instruction written in the target language.
  for (const Case& c : {Case{"asr", "en", "Transcribe the following speech segment in English. Only output the transcription."},
                        Case{"asr", "auto", "Transcribe the following speech segment. Only output the transcription."},
                        Case{"ast", "fr", "Traduisez le discours suivant en français. N'écrivez que la traduction."},
                        Case{"ast", "zh", "请将以下语音翻译为中文。只输出翻译结果。"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.language);
    m.setAudioModeText(c.mode);
    // Each mode has its own language setter, so the case picks the one that matches its mode.
    if (QString(c.mode) == "asr") m.setAsrLanguageText(c.language);
    else m.setAstLanguageText(c.language);
    EXPECT_EQ(m.instruction(), QString::fromUtf8(c.instruction));
  }
  // The ASR language is set while in asr mode. The following switch to ast must leave it
  // unchanged.
  m.setAsrLanguageText("ja");
  m.setAudioModeText("ast");
  EXPECT_EQ(m.asrLanguageText(), "ja") << "switching the mode keeps the other language";
  // An unknown mode name is ignored, so the mode stays "ast".
  m.setAudioModeText("bogus");
  EXPECT_EQ(m.audioModeText(), "ast");
  // The custom toggle starts from the built-in text; an edited text survives off and on.
  m.setUseCustomInstruction(true);
  EXPECT_EQ(m.customInstruction(), m.builtInInstructionText());
  m.setCustomInstruction("mine");
  m.setUseCustomInstruction(false);
  EXPECT_EQ(m.instruction(), m.builtInInstructionText());
  m.setUseCustomInstruction(true);
  EXPECT_EQ(m.instruction(), "mine");
  m.setCustomInstruction("");
  EXPECT_EQ(m.instruction(), "") << "an empty custom instruction is sent as it is";
  // The values are set in order and the last one, 1000, reads back as 256, so 256 is the upper
  // bound. Setting 0 next reads back 16, the lower bound.
  for (double v : {0.0, 16.0, 100.0, 256.0, 1000.0}) m.setMaxNewTokens(v);
  EXPECT_EQ(m.maxNewTokens(), 256);
  m.setMaxNewTokens(0);
  EXPECT_EQ(m.maxNewTokens(), 16);
  // Generate without a session does nothing.
  m.setUser("hello");
  m.runGenerate();
  EXPECT_FALSE(m.isGenerating());
  EXPECT_EQ(m.errorMessage(), "");
}

// The hint names the real place of every file a load asks for, and no folder that is not there.
TEST(Gemma4VerificationModel, TheSetupHintNamesWhereEachFileGoesAndWhereItComesFrom) {
  QTemporaryDir dir;
  const Gemma4ResourceLocator locator(dir.path());
  // The static form takes a base folder. The instance form checked at the end uses defaultBaseDir
  // instead of the model's own locator folder.
  const QString hint = Gemma4VerificationModel::resourceHint(dir.path());
  // validate must throw on the empty folder. The catch block checks that the hint names every
  // required path and that one missing name is reported per required path.
  try {
    locator.validate();
    FAIL() << "an empty folder has none of the files";
  } catch (const Gemma4ResourceError& e) {
    for (const QString& path : locator.requiredPaths()) EXPECT_TRUE(hint.contains(path)) << path.toStdString();
    EXPECT_EQ(e.missingNames().size(), locator.requiredPaths().size());
  }
  // The hint must also name the audio encoder package path.
  EXPECT_TRUE(hint.contains(locator.audioEncoderPackagePath()));
  EXPECT_TRUE(hint.contains("unsloth/gemma-4-e4b-it"));
  EXPECT_FALSE(hint.contains("scripts/")) << "the source tree holds no such folder";
  EXPECT_FALSE(hint.contains("$REPO"));
  Gemma4VerificationModel model(Gemma4ResourceLocator(dir.path()), nullptr);
  EXPECT_TRUE(model.resourceHint().contains(Gemma4ResourceLocator::defaultBaseDir() + "/model/"))
      << "the view's hint names the cache base it shows";
}

// Every view test is skipped when the rigs' X server is not available.
class Gemma4View : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
  }
};

TEST_F(Gemma4View, LoadsGeneratesAndTranscribesByHand) {
  t::TinyResources r;
  r.writeAll(512, true);
  Gemma4VerificationModel model(Gemma4ResourceLocator(r.base()), nullptr);
  // Registers the QML types so the "import Parlwise.Gemma4" in the inline component resolves.
  registerGemma4Views();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The viewModel alias lets createWithInitialProperties give the view its model before the
  // component completes, so no binding first sees an empty model.
  component.setData(R"(
import QtQuick
import QtQuick.Controls
import Parlwise.Gemma4
ApplicationWindow {
    width: 640; height: 1000; visible: true
    property alias viewModel: view.model
    ScrollView { anchors.fill: parent; Gemma4VerificationView { id: view; width: 600; x: 16 } }
})", QUrl());
  std::unique_ptr<QObject> object(component.createWithInitialProperties({{"viewModel", QVariant::fromValue(&model)}}));
  ASSERT_TRUE(object) << component.errorString().toStdString();
  // ApplicationWindow is a QQuickWindow, so the cast succeeds for this component.
  auto* window = qobject_cast<QQuickWindow*>(object.get());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(test::findItem(window, "status")->property("text").toString(), "Unloaded");
  EXPECT_FALSE(test::findItem(window, "userEditor")) << "only the session section before a load";
  test::screenshot(window, "gemma4-unloaded");
  // The setup hint, opened as a developer opens it.
  std::function<QQuickItem*(QQuickItem*)> hintToggle = [&](QQuickItem* item) -> QQuickItem* {
    if (item->inherits("QQuickButton") && item->property("text").toString().contains("Resource layout")) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = hintToggle(child)) return found;
    return nullptr;
  };
  QQuickItem* toggle = hintToggle(window->contentItem());
  ASSERT_TRUE(toggle);
  // Clicks the centre of the toggle, mapped into window coordinates.
  QTest::mouseClick(window, Qt::LeftButton, {}, toggle->mapToScene({toggle->width() / 2, toggle->height() / 2}).toPoint());
  ASSERT_TRUE(test::waitUntil([&] { return toggle->property("checked").toBool(); }));
  test::screenshot(window, "gemma4-setup-hint");
  // A second click closes the hint again, so later steps and screenshots see the view without it.
  QTest::mouseClick(window, Qt::LeftButton, {}, toggle->mapToScene({toggle->width() / 2, toggle->height() / 2}).toPoint());

  // The session button starts the load. If the wait times out, the message shows the state text.
  ASSERT_TRUE(test::click(window, "sessionButton"));
  ASSERT_TRUE(test::waitUntil([&] { return model.manager().stateKind() == Kind::loaded; })) << model.stateText().toStdString();
  // Every editor of the loaded view shows where to type.
  ASSERT_TRUE(test::waitForItem(window, "systemEditor"));
  // An empty list means every editor in the loaded view passed the framing check.
  EXPECT_EQ(test::unframedEditors(window), QStringList{});
  ASSERT_TRUE(test::click(window, "userEditor"));
  // The typed keys go to the user editor, which the click above gave focus.
  test::typeText(window, "ab ab");
  EXPECT_EQ(model.user(), "ab ab");
  ASSERT_TRUE(test::click(window, "generateButton"));
  // Waits until generation has ended with either output or an error. A failure is then reported by
  // the next check instead of as a timeout.
  ASSERT_TRUE(test::waitUntil([&] { return !model.isGenerating() && (!model.output().isEmpty() || !model.errorMessage().isEmpty()); }));
  EXPECT_EQ(model.errorMessage(), "");
  EXPECT_TRUE(test::waitForItem(window, "output"));
  test::screenshot(window, "gemma4-generated");

  // A text file named .wav fails to decode and keeps its name on screen.
  QTemporaryDir dir;
  const QString fake = dir.filePath("notes.wav");
  // The file has a .wav name but plain text content, so decoding must fail.
  test::writeFile(fake, "not audio");
  model.loadAudio(fake);
  ASSERT_TRUE(test::waitUntil([&] { return !model.isDecoding(); }));
  EXPECT_TRUE(model.audioLoadError().startsWith("Audio decode failed: Gemma4AudioFile: "));
  EXPECT_EQ(test::findItem(window, "fileName")->property("text").toString(), "notes.wav");
  // No run button is shown while there are no decoded samples.
  EXPECT_FALSE(test::findItem(window, "runButton"));

  const QString wav = dir.filePath("speech.wav");
  // Synthesises speech of "ok ab" into a real WAV file.
  ASSERT_TRUE(test::renderSpeech("ok ab", wav));
  model.loadAudio(wav);
  ASSERT_TRUE(test::waitUntil([&] { return !model.isDecoding() && model.hasSamples(); }));
  // The file line reports how many audio tokens the decoded samples give.
  EXPECT_TRUE(test::findItem(window, "fileStats")->property("text").toString().contains(" audio tokens"));
  ASSERT_TRUE(test::click(window, "runButton"));
  ASSERT_TRUE(test::waitUntil([&] { return !model.isTranscribing(); }));
  EXPECT_EQ(model.asrErrorMessage(), "");
  test::screenshot(window, "gemma4-transcribed");

  // Unload clears the text results but keeps the prompts and the speech results.
  ASSERT_TRUE(test::click(window, "sessionButton"));
  // This is read right after the click with no wait, so the unload takes effect within the click
  // itself.
  EXPECT_EQ(model.manager().stateKind(), Kind::unloaded);
  EXPECT_EQ(model.output(), "");
  EXPECT_EQ(model.user(), "ab ab");
  EXPECT_FALSE(test::findItem(window, "userEditor"));
}

TEST_F(Gemma4View, AFailedLoadShowsItsMessage) {
  QTemporaryDir dir;
  // The locator's folder does not exist. initializeSession is called directly, without any view.
  Gemma4VerificationModel model(Gemma4ResourceLocator(dir.filePath("none")), nullptr);
  model.initializeSession();
  ASSERT_TRUE(test::waitUntil([&] { return model.manager().stateKind() == Kind::failed; }));
  // The failed state carries the locator's missing-files message.
  EXPECT_TRUE(model.stateText().startsWith("Gemma4ResourceLocator: missing files in "));
}

}  // namespace
}  // namespace parlwise::gemma4
