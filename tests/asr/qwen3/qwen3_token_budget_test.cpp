// How many tokens a dictation needs, measured: the reference sentence of every language of the
// multilingual test, said three times by espeak-ng at 230 words a minute (a fast talker, 1.3
// times its default), against its encoding in the real Qwen3 vocabulary. The engines' token
// budgets must hold the densest of them.
#include "asr/cohere/CohereTranscribePipeline.h"
#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLPipeline.h"
#include "diagnostics/TestLanguages.h"

#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>

namespace parlwise {
namespace {

constexpr int kWordsPerMinute = 230, kRepeats = 3;

struct Spoken {
  QString code;
  int64_t tokens = 0;  // the transcript's, the stop token not counted
  double seconds = 0;
  int64_t characters = 0, words = 0;  // spaces not counted
  double rate() const { return double(tokens) / seconds; }
  // Pieces a second at most for any SentencePiece vocabulary that holds the script's letters:
  // one per character and a word marker of its own per word.
  double mostPiecesPerSecond() const { return double(characters + words) / seconds; }
};

// espeak-ng names a few languages differently and lacks Filipino (English rules read it).
QString voiceOf(const QString& code) {
  if (code == "zh-Hans") return "cmn";
  if (code == "zh-Hant") return "yue";
  if (code == "fil") return "en";
  return code;
}

class SpokenDictations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QString package = qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE");
    ASSERT_TRUE(QFile::exists(package + "/models/tokenizer.json")) << "run scripts/install-deps.sh";
    QTemporaryDir folder;
    QByteArray output;
    ASSERT_EQ(test::runCommand("/usr/bin/python3",
                               {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py", package, folder.path()},
                               &output, 120000),
              0)
        << output.toStdString();
    const Qwen3NativeTokenizer tokenizer = Qwen3NativeTokenizer::fromDirectory(folder.path().toStdString());
    spoken_ = new std::vector<Spoken>;
    for (const TestLanguage& language : multilingualTestLanguages()) {
      const QString text = QStringList(kRepeats, language.sentence).join(' ');
      const QString wav = folder.filePath(language.code + ".wav");
      ASSERT_EQ(test::runCommand("espeak-ng", {"-v", voiceOf(language.code), "-s", QString::number(kWordsPerMinute), "-w", wav, text}), 0)
          << language.code.toStdString();
      QByteArray duration;
      ASSERT_EQ(test::runCommand("soxi", {"-D", wav}, &duration), 0);
      const QStringList words = text.split(' ', Qt::SkipEmptyParts);
      spoken_->push_back({language.code, int64_t(tokenizer.encode(text.toStdString()).size()), duration.trimmed().toDouble(),
                          int64_t(words.join("").toUcs4().size()), int64_t(words.size())});
      ASSERT_GT(spoken_->back().seconds, 1.0) << language.code.toStdString();
    }
  }
  static void TearDownTestSuite() { delete spoken_; }
  void SetUp() override { ASSERT_TRUE(spoken_ && spoken_->size() == size_t(multilingualTestLanguages().size())); }

  static std::vector<Spoken>* spoken_;
};

std::vector<Spoken>* SpokenDictations::spoken_ = nullptr;

TEST_F(SpokenDictations, TheDensestLanguageStaysWithinTheAssumedRate) {
  const Spoken* densest = &spoken_->front();
  for (const Spoken& s : *spoken_) {
    EXPECT_LE(s.rate(), double(qwen3::kDensestTranscriptTokensPerSecond)) << s.code.toStdString();
    if (s.rate() > densest->rate()) densest = &s;
  }
  std::cout << "densest: " << densest->code.toStdString() << ", " << densest->rate() << " tokens a second" << std::endl;
}

TEST_F(SpokenDictations, TheRecognisersCapHoldsEveryLanguage) {
  for (const Spoken& s : *spoken_) {
    SCOPED_TRACE(s.code.toStdString());
    EXPECT_GE(qwen3::maxGeneratedTokens(int64_t(s.seconds * 100)), s.tokens + 1);
    // A dictation of a minute at the same rate.
    EXPECT_GE(qwen3::maxGeneratedTokens(6000), int64_t(s.rate() * 60) + 1);
  }
}

TEST_F(SpokenDictations, EveryCoreMLPieceHoldsItsTextWithinTheEnginesBudget) {
  constexpr int64_t kBudget = 256;  // what the engine asks for each piece
  for (const Spoken& s : *spoken_) {
    SCOPED_TRACE(s.code.toStdString());
    for (const size_t samples : {size_t(s.seconds * 16000), size_t(60 * 16000)})
      for (const size_t piece : Qwen3ASRCoreMLPipeline::pieceLengths(samples, kBudget))
        EXPECT_LE(int64_t(s.rate() * double(piece) / 16000) + 1, kBudget) << piece << " samples";
  }
}

TEST_F(SpokenDictations, CohereChunksHoldTheirTextEvenAtOnePiecePerCharacter) {
  // Cohere's own vocabulary is not at hand, so its alphabetic languages are held to the most
  // pieces any vocabulary of their letters can take (scripts of thousands of characters may
  // fall back to bytes and are left out).
  const QStringList alphabetic{"en", "fr", "de", "es", "it", "pt", "nl", "pl", "el", "ar", "vi"};
  for (const Spoken& s : *spoken_) {
    if (!alphabetic.contains(s.code)) continue;
    SCOPED_TRACE(s.code.toStdString());
    EXPECT_LE(int64_t(s.mostPiecesPerSecond() * CohereTranscribePipeline::kMaxChunkSeconds) + 1,
              CohereTranscribePipeline::kMaxTokensPerChunk);
  }
}

}  // namespace
}  // namespace parlwise
