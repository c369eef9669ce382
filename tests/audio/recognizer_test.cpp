// The PocketSphinx recogniser on real speech: espeak-ng sentences and the JFK recording.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <condition_variable>

#include "AudioTestSupport.h"
#include "SpeechFixtures.h"
#include "TestSupport.h"
#include "platform/speech/CustomLanguageModelData.h"
#include "platform/speech/PlatformSpeechRecognizer.h"

namespace parlwise {
namespace {

// Gathers every result the handler delivered, in order, plus the last error; finalText() is empty
// unless the last result is final.
struct Outcome {
  std::vector<SpeechRecognitionResult> results;
  std::optional<std::string> error;
  std::string finalText() const { return !results.empty() && results.back().isFinal ? results.back().text : ""; }
};

Outcome recognize(const std::vector<float>& samples,
                  std::optional<SpeechLanguageModelConfiguration> model = std::nullopt) {
  auto recognizer = PlatformSpeechRecognizer::make("en-US");
  EXPECT_TRUE(recognizer);
  if (!recognizer) return {};
  auto request = std::make_shared<SpeechRecognitionRequest>();
  request->customizedLanguageModel = model;
  // The handler appends under the mutex, and outcome is returned only after the task's completion
  // future has finished.
  std::mutex mutex;
  Outcome outcome;
  auto task = recognizer->recognitionTask(request, [&](const auto& result, const auto& error) {
    std::lock_guard guard(mutex);
    if (result) outcome.results.push_back(*result);
    if (error) outcome.error = *error;
  });
  // Audio goes in as 1024-frame buffers, and endAudio() closes the request before the wait on
  // completion.
  for (const auto& b : test::toBuffers(samples)) request->append(b);
  request->endAudio();
  task->completion().waitForFinished();
  EXPECT_EQ(task->state(), SpeechRecognitionTask::State::completed);
  return outcome;
}

// Duplicate words collapse, so each expected word counts at most once per sentence.
std::set<std::string> wordSet(const QString& text) {
  auto words = recognizerWords(text);
  return {words.begin(), words.end()};
}

TEST(PlatformSpeechRecognizer, HearsWordsOfPlainSpeechWithPartialsFirst) {
  int heard = 0;
  for (const auto& s : test::spokenSentences()) {
    SCOPED_TRACE(s.text.toStdString());
    ASSERT_FALSE(s.samples.empty());
    const Outcome o = recognize(s.samples);
    ASSERT_GE(o.results.size(), 2u) << "partial results and a final one";
    // Every result before the last must be a partial.
    for (size_t i = 0; i + 1 < o.results.size(); ++i) EXPECT_FALSE(o.results[i].isFinal);
    ASSERT_TRUE(o.results.back().isFinal);
    const auto expected = wordSet(s.text);
    // Counts the distinct expected words found in each final text, summed over all sentences.
    for (const auto& w : wordSet(QString::fromStdString(o.finalText()))) heard += int(expected.count(w));
  }
  // The general model is weak on synthetic voices; some words must still come through.
  EXPECT_GE(heard, 3);
}

TEST(PlatformSpeechRecognizer, CustomModelIsPreparedForItsClientAndHeardThrough) {
  QTemporaryDir dir;
  CustomLanguageModelData data{"en-US", "test.client", "v1", {}};
  for (const auto& s : test::spokenSentences()) data.phraseCounts.push_back({s.text, 10});
  data.phraseCounts.push_back({"Zyxqvw Tokyo", 10});  // an unknown word leaves only the run after it
  const QString training = dir.filePath("training_data.bin");
  data.exportTo(training);
  const SpeechLanguageModelConfiguration model{dir.filePath("custom_lm")};
  prepareCustomLanguageModel(training, "test.client", model);
  for (const auto& s : test::spokenSentences()) {
    SCOPED_TRACE(s.text.toStdString());
    EXPECT_FALSE(recognize(s.samples, model).finalText().empty());
  }
  // The training data names test.client, so preparing the model for another client must throw.
  EXPECT_THROW(prepareCustomLanguageModel(training, "other.client", model), CustomLanguageModelError);
}

SpeechLanguageModelConfiguration prepareModel(const QTemporaryDir& dir, const std::vector<QString>& phrases) {
  CustomLanguageModelData data{"en-US", "test.client", "v1", {}};
  for (const auto& p : phrases) data.phraseCounts.push_back({p, 10});
  const QString training = dir.filePath("training_data.bin");
  data.exportTo(training);
  const SpeechLanguageModelConfiguration model{dir.filePath("custom_lm")};
  prepareCustomLanguageModel(training, "test.client", model);
  return model;
}

// Repeats in the heard text count each time; for example, "the the report" heard against "the
// report" spoken gives 3.
int wordsHeard(const std::string& heard, const QString& spoken) {
  const auto expected = wordSet(spoken);
  int n = 0;
  for (const auto& w : recognizerWords(QString::fromStdString(heard))) n += int(expected.count(w));
  return n;
}

// One dictionary entry must not cut recognition down to the dictionary's words.
TEST(PlatformSpeechRecognizer, AHintPhraseRaisesItsWordsInsideTheGeneralModel) {
  QTemporaryDir dir;
  const QString sentence = "please send the quarterly report to the finance team by friday";
  const QString wav = dir.filePath("sentence.wav");
  ASSERT_TRUE(test::renderSpeech(sentence, wav));
  const auto samples = test::readWavMono(wav);
  const std::string general = recognize(samples).finalText();
  const std::string hinted = recognize(samples, prepareModel(dir, {"Friday"})).finalText();
  SCOPED_TRACE("general: " + general + " | hinted: " + hinted);
  // At least three correct words and six words in all show that the one-entry model did not narrow
  // recognition to its own word.
  EXPECT_GE(wordsHeard(hinted, sentence), 3);
  EXPECT_GE(recognizerWords(QString::fromStdString(hinted)).size(), 6u);
  EXPECT_NE(hinted.find("Friday"), std::string::npos) << "the hint word is recognised and written as entered";
}

// A pasted page as one entry: the model is built from its start only, quickly.
TEST(PlatformSpeechRecognizer, OneHugeEntryContributesOnlyItsStart) {
  QTemporaryDir dir;
  QString huge;
  while (huge.size() < 2 * 1024 * 1024) huge += QStringLiteral("the report is due on friday and the team knows it ");
  const auto model = prepareModel(dir, {huge, "Friday"});
  // The ARPA file must stay under 64 KiB.
  EXPECT_LT(QFileInfo(customModelArpaPath(model)).size(), 64 * 1024);
  QFile phrases(customModelPhrasesPath(model));
  ASSERT_TRUE(phrases.open(QIODevice::ReadOnly));
  // Only the short entry is written to the phrases file.
  EXPECT_EQ(phrases.readAll(), QByteArray("[\"Friday\"]")) << "a cut entry has no written form";
}

TEST(PlatformSpeechRecognizer, RecognisesTheJfkRecording) {
  const auto samples = test::readWavMono(test::fixture("speech-jfk/speech_16k.wav"));
  ASSERT_FALSE(samples.empty());
  const std::string text = recognize(samples).finalText();
  EXPECT_NE(text.find("your country"), std::string::npos) << text;
}

TEST(PlatformSpeechRecognizer, SilenceAndEmptyInputEndWithNoSpeechDetected) {
  // Zero samples, and one second of silence at 16 kHz.
  for (size_t n : {size_t(0), size_t(16000)}) {
    const Outcome o = recognize(std::vector<float>(n, 0.0f));
    // Either no final result or an empty one is accepted, and the error text must match exactly.
    EXPECT_TRUE(o.results.empty() || !o.results.back().isFinal || o.results.back().text.empty());
    EXPECT_EQ(o.error.value_or(""), "No speech detected");
  }
}

TEST(SpeechModelInventory, InstalledLocalesAreThoseWithModelFiles) {
  EXPECT_TRUE(SpeechModelInventory::installedLocales().contains("en-US"));
  EXPECT_TRUE(SpeechModelInventory::installedModel("en"));
  EXPECT_TRUE(SpeechModelInventory::installedModel("en-US"));
  EXPECT_FALSE(SpeechModelInventory::installedModel("en-GB"));
  EXPECT_FALSE(SpeechModelInventory::installedModel("ja-JP"));
  EXPECT_EQ(SpeechModelInventory::packageForLocale("en-US"), "pocketsphinx-en-us");
  EXPECT_EQ(SpeechModelInventory::packageForLocale("ja-JP"), "");

  // An empty directory as the model root leaves no installed locales and makes make() fail; the
  // real root is restored afterwards.
  QTemporaryDir empty;
  const QString root = SpeechModelInventory::modelRoot();
  SpeechModelInventory::setModelRoot(empty.path());
  EXPECT_TRUE(SpeechModelInventory::installedLocales().isEmpty());
  EXPECT_FALSE(PlatformSpeechRecognizer::make("en-US"));
  SpeechModelInventory::setModelRoot(root);
}

}  // namespace
}  // namespace parlwise
