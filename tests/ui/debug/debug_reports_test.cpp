// The Debug page's pure parts: the benchmark and keigo reports against golden texts, the keigo
// rules, the pass-rate colours, and the small labels and parsers of the benchmark section.
#include <QFile>
#include <QLocale>
#include <gtest/gtest.h>

#include "foundation/TextMetrics.h"
#include "catalog/LLMModelInfo.h"
#include "ui/debug/DebugFormat.h"
#include "ui/debug/KeigoVerification.h"
#include "ui/debug/LLMBenchmark.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

// Reads a golden file under PARLWISE_SOURCE_DIR; if the file cannot be opened, the failure is
// recorded and an empty text is returned, so the comparison that follows fails too.
QString golden(const char* name) {
  QFile file(qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/ui/debug/golden/" + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

// ISO strings with "Z" give UTC times, so the timestamps in the reports do not depend on the
// machine's zone.
QDateTime at(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate); }

// Every field is fixed so the report matches its golden text; inputLength 10 is the ten kana of
// inputText, and the output has twelve.
LLMBenchmarkResult successfulRun() {
  LLMBenchmarkResult r;
  r.modelID = "llamacpp/tiny-refiner";
  r.modelLabel = "Tiny Refiner";
  r.optionsLabel = QString::fromUtf8("fillers, translate→en");
  r.hintWords = {"Qwen3", "Qwen3.5"};
  r.inputText = QString::fromUtf8("あいうえおかきくけこ");
  r.inputLength = 10;
  r.output = QString::fromUtf8("あいうえおかきくけこさし");
  r.promptTokens = 12;
  r.promptTime = 0.0456;
  r.promptTokensPerSec = 263.157;
  r.generationTokens = 7;
  r.generateTime = 0.8004;
  r.generateTokensPerSec = 8.746;
  r.stopReason = "eos";
  r.phasePromptBuildMs = 1.234;
  r.phaseSessionCreateMs = 2;
  r.phaseFirstTokenMs = 150.06;
  r.phaseStreamLoopMs = 800.04;
  r.phasePostProcessMs = 3.456;
  r.processingTime = 0.9601;
  r.timestamp = at("2025-01-31T09:15:00Z");
  return r;
}

}  // namespace

// Numbers keep a full stop even where the locale writes a decimal comma.
TEST(BenchmarkReport, SuccessFailureAndBothTogetherMatchTheirGoldenTexts) {
  // The German locale writes decimal commas; the reports must still show "0.0456"-style points,
  // and the default is restored at the end because EXPECT failures do not stop the test.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const LLMBenchmarkResult ok = successfulRun();
  EXPECT_EQ(benchmarkReport(ok), golden("benchmark_success.md"));
  // The context fields are model id, label, options label, input text and hint words; the
  // identifier is not in the catalogue, so its label is the identifier.
  const BenchmarkContext context{"llamacpp/gone", modelLabel("llamacpp/gone"), "none", "", {}};
  const LLMBenchmarkResult failed =
      makeFailedBenchmarkResult(context, "The model file is missing.", at("2025-01-31T09:16:05Z"));
  // A failed run's output is its message with "Error: " in front.
  EXPECT_EQ(failed.output, "Error: The model file is missing.");
  EXPECT_EQ(benchmarkReport(failed), golden("benchmark_failure.md"));
  EXPECT_EQ(benchmarkReports({ok, failed}), golden("benchmark_all.md"));
  // With no results at all, the combined report is empty rather than a bare header.
  EXPECT_EQ(benchmarkReports({}), "");
  QLocale::setDefault(QLocale::c());
}

TEST(BenchmarkReport, ResultCopiesTheServiceFiguresOfTheRun) {
  LanguageModelRunMetrics m;
  m.lastProcessingTime = 1.5;
  m.lastPromptTokens = 30;
  m.lastGenerationTokens = 9;
  m.lastPromptTokensPerSec = 120;
  m.lastGenerateTokensPerSec = 18;
  m.lastPhaseFirstTokenMs = 250;
  m.lastPhaseStreamLoopMs = 500;
  m.lastStopReason = "length";
  // The input holds the thumbs-up emoji with its skin-tone modifier plus one kana, which is five
  // UTF-16 units but two characters as a person counts them.
  const BenchmarkContext context{"m", "M", "none", QString::fromUtf8("👍🏽あ"), {"a"}};
  // tokenCount and tokensPerSecond come from the generation figures (9, 18); promptTime is
  // first-token milliseconds over 1000 (250 → 0.25), and generateTime is stream-loop milliseconds
  // over 1000 (500 → 0.5).
  const LLMBenchmarkResult r = makeBenchmarkResult(context, "out", m, at("2025-01-31T09:15:00Z"));
  EXPECT_EQ(r.inputLength, 2) << "user-perceived characters";
  EXPECT_EQ(r.tokenCount, 9);
  EXPECT_DOUBLE_EQ(r.tokensPerSecond, 18);
  EXPECT_DOUBLE_EQ(r.promptTime, 0.25);
  EXPECT_DOUBLE_EQ(r.generateTime, 0.5);
  EXPECT_EQ(r.stopReason, "length");
  EXPECT_EQ(r.output, "out");
}

TEST(BenchmarkLabels, OptionsHintWordsAndLengthChange) {
  LLMRefinementOptions none;
  EXPECT_EQ(optionsLabel(none), "none");
  LLMRefinementOptions all;
  // An empty but assigned custom prompt still adds "custom" to the label, unlike the default-built
  // options above.
  all.removeFillers = all.convertToKeigo = all.compressText = true;
  all.translateToLanguage = "en";
  all.customPrompt = "";
  EXPECT_EQ(optionsLabel(all), QString::fromUtf8("fillers, keigo, compress, translate→en, custom"));

  const struct {
    const char* text;
    QStringList words;
  } hints[] = {{" Qwen3 , 、 Qwen3.5 ,,", {"Qwen3", "Qwen3.5"}},
               {" ,、 , ", {}},
               {"a、b, c", {"a", "b", "c"}},
               {"a；b;c\nd", {QString::fromUtf8("a；b;c\nd")}},
               {"x, x", {"x", "x"}}};
  for (const auto& c : hints) EXPECT_EQ(parseHintWords(QString::fromUtf8(c.text)), c.words) << c.text;

  const struct {
    qint64 input, output;
    const char* text;
  } lengths[] = {{10, 12, "10 → 12 chars (-20.0% reduction)"},
                 {59, 40, "59 → 40 chars (32.2% reduction)"},
                 {0, 7, "7 chars"}};
  for (const auto& c : lengths) EXPECT_EQ(lengthChangeSummary(c.input, c.output), QString::fromUtf8(c.text));
  EXPECT_EQ(benchmarkPresets().size(), 4);
  // The first preset has 59 characters, the same count the Debug window shows before any edit.
  EXPECT_EQ(characterCount(benchmarkPresets()[0].text), 59);
}

TEST(ModelLabels, CatalogLabelElseTheIdentifier) {
  // A catalogue entry, current or archived, gives its label; an unknown identifier is shown as it
  // stands, and no loaded model reads "None".
  const LLMModelInfo& current = llmAvailableModels().front();
  EXPECT_EQ(modelLabel(current.id), current.label);
  const LLMModelInfo& archived = llmArchivedModels().front();
  EXPECT_EQ(modelLabel(archived.id), archived.label);
  EXPECT_EQ(modelLabel("llamacpp/not-in-any-catalog"), "llamacpp/not-in-any-catalog");
  EXPECT_EQ(loadedModelText(std::nullopt), "None");
}

TEST(KeigoRules, EachRuleAppliesToItsInputsAndJudgesTheOutput) {
  // Each indicator is rendered as its name with "+" when passed and "-" when not, joined by
  // spaces, so one string pins both which rules applied and how each judged.
  const auto names = [](const QList<KeigoIndicator>& list) {
    QStringList out;
    for (const auto& i : list) out << i.name + (i.passed ? "+" : "-");
    return out.join(' ');
  };
  const struct {
    const char* input;
    const char* output;
    const char* indicators;
  } cases[] = {
      // Two polite endings alone are not enough for rule 3; a third is.
      {"今日は晴れ", "晴れです。晴れます", "です・ます調+ 句読点付与+ 敬語語彙/丁寧体-"},
      {"今日は晴れ", "晴れです。晴れますです", "です・ます調+ 句読点付与+ 敬語語彙/丁寧体+"},
      // Punctuated input: no punctuation rule.
      {"晴れ、", "晴れ", "です・ます調- 敬語語彙/丁寧体-"},
      {"行くぞ", "どうぞよろしくお願いします。", "です・ます調+ 句読点付与+ 敬語語彙/丁寧体+ カジュアル終助詞除去-"},
      {"ほんまにあかん", "本当に駄目でございます", "です・ます調+ 句読点付与- 敬語語彙/丁寧体+ 方言標準語化+"},
      {"えーっとまあ", "ええと", "です・ます調- 句読点付与- 敬語語彙/丁寧体- フィラー除去+"},
      {"やっといてな", "やっといてください", "です・ます調+ 句読点付与- 敬語語彙/丁寧体- カジュアル命令形除去+"},
      // "やわ" is both a casual ending and dialect.
      {"ええやわ", "ええやわ", "です・ます調- 句読点付与- 敬語語彙/丁寧体- カジュアル終助詞除去- 方言標準語化-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(keigoIndicators(QString::fromUtf8(c.input), QString::fromUtf8(c.output))).toStdString(),
              c.indicators);

  // The three samples refined perfectly give 11 indicators; a failed first sample keeps its four.
  QList<KeigoVerificationResult> results;
  for (const KeigoSample& s : keigoSamples())
    results.append({QUuid::createUuid(), s.label, s.text, QString::fromUtf8("承知いたしました。よろしくお願いします。"), 1, {}, false, {}});
  EXPECT_EQ(keigoPassRate(results).total, 11);
  EXPECT_EQ(keigoPassRate(results).passed, 11);
  results[0].output.clear();
  results[0].isError = true;
  // The failed first sample keeps its four indicators but three now fail, so 11 − 3 = 8 pass.
  EXPECT_EQ(keigoPassRate(results).passed, 8) << "only フィラー除去 of the failed sample passes";
}

TEST(KeigoReport, WholeReportWithASuccessAndAnErrorMatchesItsGoldenText) {
  const KeigoSample& first = keigoSamples()[0];
  const KeigoSample& second = keigoSamples()[1];
  // One refined sample and one error; with no model given, the golden text covers the report
  // without a model line drawn from the catalogue.
  const QList<KeigoVerificationResult> results{
      {QUuid::createUuid(), first.label, first.text,
       QString::fromUtf8("本日の定例ミーティングについてご報告いたします。プロジェクトAは概ね順調に進んでおります。"),
       1234.4, {}, false, std::nullopt},
      {QUuid::createUuid(), second.label, second.text, "", 20.6, {}, true, "The model is not loaded."}};
  EXPECT_EQ(keigoWholeReport(results, std::nullopt, at("2025-01-31T09:15:00Z")), golden("keigo_whole.md"));
  // An identifier outside the catalogue appears as both label and code in the model line.
  EXPECT_TRUE(keigoWholeReport({}, "llamacpp/x", at("2025-01-31T09:15:00Z"))
                  .contains("- **Model**: llamacpp/x (`llamacpp/x`)"));
}

TEST(KeigoReport, LengthChangeRoundsHalvesAwayFromZero) {
  // Cuts the report down to its single "- **Length**: " line, up to the next newline.
  const auto lengthLine = [](int inputChars, int outputChars) {
    const KeigoVerificationResult r{QUuid::createUuid(), "s", QString(inputChars, 'a'), QString(outputChars, 'b'),
                                    0, {}, false, {}};
    const QString report = keigoReport(r);
    const qsizetype from = report.indexOf("- **Length**: ");
    return report.mid(from, report.indexOf('\n', from) - from);
  };
  // (8 − 10)/10 gives −20%; an unchanged length still shows its sign as +0%.
  EXPECT_EQ(lengthLine(10, 8), QString::fromUtf8("- **Length**: 10 → 8 chars (-20%)"));
  EXPECT_EQ(lengthLine(10, 10), QString::fromUtf8("- **Length**: 10 → 10 chars (+0%)"));
  EXPECT_EQ(lengthLine(8, 9), QString::fromUtf8("- **Length**: 8 → 9 chars (+13%)")) << "12.5 rounds up";
  EXPECT_EQ(lengthLine(8, 7), QString::fromUtf8("- **Length**: 8 → 7 chars (-13%)")) << "-12.5 rounds down";
}

TEST(PassRates, TextAndColourByThreshold) {
  // The percent is truncated, so 45/46 shows 97 and 41/46 shows 89; below redBelow it turns red,
  // so 91% stays normal at 90 and 63% turns red at 70; passed equal to total is all-passed, even 0
  // / 0.
  const struct {
    int passed, total, redBelow;
    const char* text;
    PassTone tone;
  } cases[] = {
      {46, 46, 90, "46 / 46  (100%)", PassTone::allPassed},  {45, 46, 90, "45 / 46  (97%)", PassTone::normal},
      {42, 46, 90, "42 / 46  (91%)", PassTone::normal},      {41, 46, 90, "41 / 46  (89%)", PassTone::belowThreshold},
      {0, 46, 90, "0 / 46  (0%)", PassTone::belowThreshold}, {11, 11, 70, "11 / 11  (100%)", PassTone::allPassed},
      {8, 11, 70, "8 / 11  (72%)", PassTone::normal},        {7, 11, 70, "7 / 11  (63%)", PassTone::belowThreshold},
      {0, 0, 90, "0 / 0  (0%)", PassTone::allPassed},
  };
  for (const auto& c : cases) {
    const PassRate rate{c.passed, c.total};
    // The text puts two spaces before the parenthesised percent.
    EXPECT_EQ(passRateText(rate.passed, rate.total, rate.percent()), c.text);
    EXPECT_EQ(rate.tone(c.redBelow), c.tone) << c.text;
  }
  EXPECT_EQ(passToneColor(PassTone::allPassed), "green");
  EXPECT_EQ(passToneColor(PassTone::belowThreshold), "red");
  // The normal tone has no colour; its string is empty.
  EXPECT_EQ(passToneColor(PassTone::normal), "");
}
