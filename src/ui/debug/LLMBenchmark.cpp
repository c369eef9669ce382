/*
 * Supplies the benchmark's inputs and turns a run into a result and a Markdown report. The presets
 * feed the page's test input, and benchmarkRefinementOptions copies the refinement switches from
 * settings. optionsLabel and parseHintWords build the context that executeBenchmark logs through
 * logBenchmarkStart. makeBenchmarkResult or makeFailedBenchmarkResult record the outcome, both
 * starting from the same context fields. benchmarkReport lays out one stored result, and
 * benchmarkReports joins several.
 */
#include "ui/debug/LLMBenchmark.h"

#include <QRegularExpression>

#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/TextMetrics.h"
#include "ui/debug/DebugFormat.h"

// Defines the category that DebugRuns.cpp declares and also writes to.
PARLWISE_DEFINE_LOG(lcBenchmark, "Benchmark")

namespace parlwise::ui {

const QList<BenchmarkPreset>& benchmarkPresets() {
  // Four presets in fixed order, from short to very long, so a preset index stays stable across
  // calls.
  static const QList<BenchmarkPreset> presets{
      {QString::fromUtf8("短文（会議メモ）"),
       QString::fromUtf8(
           "えーっと今日はですねあのー音声認識のテストを行いたいと思いますこのテキストがどのように整形されるかを確認してみましょう")},
      {QString::fromUtf8("中文（議事録風）"),
       QString::fromUtf8(
           "それではえーっと先週の進捗についてご報告させていただきますまずフロントエンドの方なんですけれどもリアクトのバージョンアップが完了しましてパフォーマンスが大体20パーセントぐらい改善しましたあとはえーとバックエンドのAPIのレスポンスタイムもですね平均で50ミリセカンドぐらい短縮できていますただしえーっとデータベースのマイグレーションについてはまだ検証中でして来週中には完了する見込みです")},
      {QString::fromUtf8("長文（プレゼン風）"),
       QString::fromUtf8(
           "本日はですねえー弊社の新しい音声入力アプリケーションParlwiseについてご紹介させていただきたいと思いますこのアプリの最大の特徴はですねローカルで動作するLLMを活用してえー音声認識の結果をリアルタイムで整形するという機能になっておりますたとえばこのようにあのー話しているときにえーっととかあのーとかいったフィラーワードが入ってしまうんですけれどもそれらを自動的に除去してさらに句読点を適切な位置に配置してくれるんですねまた専門用語についてもユーザー辞書に登録しておくことで正確に変換されるようになっています現在対応しているモデルはクエンスリーとクエンスリーポイントファイブの二つのシリーズがありましてユーザーのマシンスペックに合わせて最適なモデルを選択していただけます")},
      {QString::fromUtf8("超長文（技術解説風）"),
       QString::fromUtf8(
           "えっとですね今回のアップデートではいくつかの重要な変更がありますのでご説明させていただきますまず一つ目がASRエンジンのアーキテクチャの刷新ですこれまではアップルスピーチAPIとウィスパーキットの二択だったんですけれどもストラテジーパターンを導入することでえー新しいエンジンを簡単に追加できるようにしましたたとえばクエンASRのような新しいモデルが出てきたときにもですねプロトコルに準拠するクラスを作成するだけで統合できますそれから二つ目がテキスト後処理パイプラインの分離ですねこれまでレコーディングコーディネーターの中に詰め込まれていた辞書置換やLLM整形の処理をポストプロセシングパイプラインとして切り出しましたこれによってレコーディングコーディネーターは録音の開始と停止だけに集中できるようになりましたし後処理のテストも独立して書けるようになりましたあとは三つ目としてユーザーデフォルトの管理を一元化しました直接ユーザーデフォルトスタンダードにアクセスするのではなくてすべてユーザーデフォルトストア経由で読み書きするようにしていますキーの定義もUDキーというイーナムに集約してデフォルト値も含めて一体管理しています")},
  };
  return presets;
}

LLMRefinementOptions benchmarkRefinementOptions(const SettingsManager& settings) {
  LLMRefinementOptions options;
  // Three flags are copied as they are; the translation target and custom prompt stay unset unless
  // their switches are on, even if a value is stored.
  options.convertToKeigo = settings.llmConvertToKeigo();
  options.removeFillers = settings.llmRemoveFillers();
  options.compressText = settings.llmCompressText();
  if (settings.llmTranslateToTarget()) options.translateToLanguage = settings.llmTargetLanguage();
  if (settings.llmUseCustomPrompt()) options.customPrompt = settings.llmCustomPrompt();
  return options;
}

QString optionsLabel(const LLMRefinementOptions& options) {
  QStringList parts;
  if (options.removeFillers) parts << QStringLiteral("fillers");
  if (options.convertToKeigo) parts << QStringLiteral("keigo");
  if (options.compressText) parts << QStringLiteral("compress");
  // The order is fixed: fillers, keigo, compress, translate, custom. E.g. fillers on plus
  // translation to "en" gives "fillers, translate→en", and nothing on gives "none".
  if (options.translateToLanguage) parts << QString::fromUtf8("translate→") + *options.translateToLanguage;
  if (options.customPrompt) parts << QStringLiteral("custom");
  return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

QStringList parseHintWords(const QString& text) {
  // Splits at both the ASCII comma and the Japanese comma. E.g. "foo, bar、 ,baz" gives "foo", "
  // bar", " " and "baz"; trimming drops the blank piece and leaves foo, bar, baz.
  static const QRegularExpression separators(QString::fromUtf8("[,、]"));
  QStringList words;
  for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
    const QString word = piece.trimmed();
    if (!word.isEmpty()) words << word;
  }
  return words;
}

namespace {

double reductionPercent(qint64 inputCount, qint64 outputCount) {
  // Positive when the output is shorter. E.g. 200 characters in and 150 out gives (1 − 0.75) × 100
  // = 25, while 200 in and 240 out gives −20. An input below one character gives 0 instead of
  // dividing by zero.
  return inputCount < 1 ? 0.0 : (1.0 - double(outputCount) / double(inputCount)) * 100.0;
}

}  // namespace

QString lengthChangeSummary(qint64 inputCount, qint64 outputCount) {
  // Without an input length there is no ratio, so only the output length is shown.
  if (inputCount < 1) return QString::number(outputCount) + QStringLiteral(" chars");
  return QString::fromUtf8("%1 → %2 chars (%3% reduction)")
      .arg(inputCount)
      .arg(outputCount)
      .arg(fixed(reductionPercent(inputCount, outputCount), 1));
}

// The texts are the user's own words: only their lengths are logged unless debug logging is on.
void logBenchmarkStart(const BenchmarkContext& context) {
  qCInfo(lcBenchmark, "[Benchmark] Model: %s, Options: [%s]", qUtf8Printable(context.modelLabel),
         qUtf8Printable(context.optionsLabel));
  if (!context.hintWords.isEmpty())
    qCInfo(lcBenchmark, "[Benchmark] HintWords: %s",
           qUtf8Printable(log::redact(context.hintWords.join(QStringLiteral(", ")))));
  // The input's length is logged as a plain number, while the text itself passes through
  // log::redact.
  qCInfo(lcBenchmark, "[Benchmark] Input (%ld chars): '%s'", long(characterCount(context.inputText)),
         qUtf8Printable(log::redact(context.inputText)));
}

namespace {

// Holds the fields both result builders share. Each call gets a fresh random ID, and inputLength
// uses characterCount, the same count the report uses for the output.
LLMBenchmarkResult resultOf(const BenchmarkContext& context, const QDateTime& now) {
  LLMBenchmarkResult r;
  r.id = QUuid::createUuid();
  r.modelID = context.modelID;
  r.modelLabel = context.modelLabel;
  r.optionsLabel = context.optionsLabel;
  r.inputText = context.inputText;
  r.inputLength = characterCount(context.inputText);
  r.hintWords = context.hintWords;
  r.timestamp = now;
  return r;
}

}  // namespace

LLMBenchmarkResult makeBenchmarkResult(const BenchmarkContext& context, const QString& output,
                                       const LanguageModelRunMetrics& m, const QDateTime& now) {
  LLMBenchmarkResult r = resultOf(context, now);
  r.output = output;
  r.processingTime = m.lastProcessingTime;
  r.tokenCount = m.lastTokenCount();
  r.tokensPerSecond = m.lastTokensPerSecond();
  r.promptTokens = m.lastPromptTokens;
  r.generationTokens = m.lastGenerationTokens;
  r.promptTime = m.lastPromptTime();
  r.generateTime = m.lastGenerateTime();
  r.promptTokensPerSec = m.lastPromptTokensPerSec;
  r.generateTokensPerSec = m.lastGenerateTokensPerSec;
  r.stopReason = m.lastStopReason;
  r.phasePromptBuildMs = m.lastPhasePromptBuildMs;
  r.phaseSessionCreateMs = m.lastPhaseSessionCreateMs;
  r.phaseFirstTokenMs = m.lastPhaseFirstTokenMs;
  r.phaseStreamLoopMs = m.lastPhaseStreamLoopMs;
  r.phasePostProcessMs = m.lastPhasePostProcessMs;
  return r;
}

LLMBenchmarkResult makeFailedBenchmarkResult(const BenchmarkContext& context, const QString& errorDescription,
                                             const QDateTime& now) {
  LLMBenchmarkResult r = resultOf(context, now);
  // The error text becomes the output, so the report's output length counts the "Error: " prefix
  // too, and the metric fields keep the values of a default-constructed result.
  r.output = QStringLiteral("Error: ") + errorDescription;
  return r;
}

QString benchmarkReport(const LLMBenchmarkResult& r) {
  const qint64 outputCount = characterCount(r.output);
  // Sums the five wall-clock phases in milliseconds and shows the total beside processingTime, so
  // a gap between them is visible.
  const double phaseSum =
      r.phasePromptBuildMs + r.phaseSessionCreateMs + r.phaseFirstTokenMs + r.phaseStreamLoopMs + r.phasePostProcessMs;
  // processingTime, promptTime and generateTime are multiplied by 1000 to put them in
  // milliseconds. E.g. processingTime 2.5, promptTime 0.4 and generateTime 1.8 give total 2500,
  // internal 2200, and an external overhead of 300 ms.
  const double total = r.processingTime * 1000.0;
  const double internal = (r.promptTime + r.generateTime) * 1000.0;
  // An empty hint list prints "(none)", and the count in the heading shows 0.
  const QString hintText = r.hintWords.isEmpty() ? QStringLiteral("(none)") : r.hintWords.join(QStringLiteral(", "));
  QString s;
  s += QStringLiteral("## LLM Benchmark Report\n\n- **Model**: ") + r.modelLabel + QStringLiteral(" (`") + r.modelID;
  s += QStringLiteral("`)\n- **Timestamp**: ") + internetDateTime(r.timestamp);
  s += QStringLiteral("\n- **Options**: ") + r.optionsLabel;
  s += QStringLiteral("\n- **Hint Words** (") + QString::number(r.hintWords.size()) + QStringLiteral("): ") + hintText;
  s += QStringLiteral("\n\n### Input (") + QString::number(r.inputLength) + QStringLiteral(" chars)\n\n```\n");
  s += r.inputText;
  s += QStringLiteral("\n```\n\n### Output (") + QString::number(outputCount) + QStringLiteral(" chars)\n\n```\n");
  s += r.output;
  s += QStringLiteral("\n```\n\nLength change: ") + QString::number(r.inputLength) + QString::fromUtf8(" → ");
  // Uses reductionPercent directly rather than lengthChangeSummary, so a zero input length prints
  // 0.0 instead of switching format.
  s += QString::number(outputCount) + QStringLiteral(" chars (") + fixed(reductionPercent(r.inputLength, outputCount), 1);
  s += QStringLiteral(
      "% reduction)\n\n### MLX Internal (GenerateCompletionInfo)\n\n| Phase    | Tokens | Time (s) | tok/s "
      "|\n|----------|--------|----------|-------|\n| Prefill  | ");
  s += QString::number(r.promptTokens) + QStringLiteral(" | ") + fixed(r.promptTime, 3) + QStringLiteral(" | ");
  s += fixed(r.promptTokensPerSec, 1) + QStringLiteral(" |\n| Decode   | ") + QString::number(r.generationTokens);
  s += QStringLiteral(" | ") + fixed(r.generateTime, 3) + QStringLiteral(" | ") + fixed(r.generateTokensPerSec, 1);
  s += QString::fromUtf8(" |\n| Stop     | — | — | ") + r.stopReason;
  s += QStringLiteral(
      " |\n\n### Wall-clock Phase Breakdown (refineText)\n\n| Phase              | Time (ms) "
      "|\n|--------------------|-----------|\n| promptBuild        | ");
  s += fixed(r.phasePromptBuildMs, 2) + QStringLiteral(" |\n| sessionCreate      | ") + fixed(r.phaseSessionCreateMs, 2);
  s += QStringLiteral(" |\n| firstTokenLatency  | ") + fixed(r.phaseFirstTokenMs, 1);
  s += QStringLiteral(" |\n| streamLoop         | ") + fixed(r.phaseStreamLoopMs, 1);
  s += QStringLiteral(" |\n| postProcess        | ") + fixed(r.phasePostProcessMs, 2);
  s += QStringLiteral(" |\n| **Sum (phase)**    | **") + fixed(phaseSum, 1);
  s += QStringLiteral("** |\n| **processingTime** | **") + fixed(total, 1);
  s += QStringLiteral("** |\n\n### Delta\n\n- MLX internal (prefill + decode): ") + fixed(internal, 1);
  s += QStringLiteral(" ms\n- External overhead (processingTime - internal): ") + fixed(total - internal, 1);
  s += QStringLiteral(" ms");
  return s;
}

QString benchmarkReports(const QList<LLMBenchmarkResult>& results) {
  QStringList reports;
  for (const LLMBenchmarkResult& r : results) reports << benchmarkReport(r);
  // Results keep the list's order, newest first when given DebugPageState's list, and are
  // separated by a horizontal rule.
  return reports.join(QStringLiteral("\n\n---\n\n"));
}

}  // namespace parlwise::ui
