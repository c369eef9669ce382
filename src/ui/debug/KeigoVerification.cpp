/*
 * Holds the fixed samples and the rules that judge a refined output, and turns results into
 * Markdown. keigoIndicators runs every rule against an input/output pair, keeping only rules whose
 * condition on the input holds. keigoPassRate counts those indicators over a result list, and the
 * two report functions recompute them for their tables, so score and tables come from the same
 * rules. The samples and the rule table are function-local statics built on first use.
 */
#include "ui/debug/KeigoVerification.h"

#include <cmath>
#include <functional>

#include "foundation/TextMetrics.h"

namespace parlwise::ui {

const QList<KeigoSample>& keigoSamples() {
  // Built once on first call; the run walks this list in order, so its results appear in this
  // order too.
  static const QList<KeigoSample> samples{
      {QString::fromUtf8("定例ミーティングの口頭報告"),
       QString::fromUtf8("えーっと今日の定例ミーティングなんですけどプロジェクトAの方は概ね順調に進んでますただちょっと細かい部分で調整が必要なところがあって来週中には対応する予定ですあとプロジェクトBについては予定通り完了しそうです")},
      {QString::fromUtf8("同僚への業務依頼"),
       QString::fromUtf8("明日の打ち合わせの件で確認したいことがあります資料を事前に共有してもらえると助かります議題のドラフトもあれば一緒に送ってくださいあとプレゼンの担当は山田さんで大丈夫ですか")},
      {QString::fromUtf8("振り返り報告"),
       QString::fromUtf8("えーっと先週リリースした新機能の振り返りですまずユーザー数は予想を超えて15%増えてますまあ広告効果もあったとは思うんですけどあとフィードバックも好評で引き続き改善を進めていきたいと思います")},
  };
  return samples;
}

namespace {

QStringList words(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* w : list) out << QString::fromUtf8(w);
  return out;
}

bool containsAny(const QString& text, const QStringList& needles) {
  for (const QString& n : needles)
    if (text.contains(n)) return true;
  return false;
}

// Pieces after splitting at `needle`, minus one.
qsizetype occurrences(const QString& text, const QString& needle) { return text.split(needle).size() - 1; }

// One check: the first two members decide whether it applies to a given input, and passes decides
// whether the output meets it.
struct Rule {
  const char* name;
  // Empty: the rule always applies.
  QStringList appliesWhenInputHas;
  bool appliesWhenInputLacks = false;  // the punctuation rule: input without "、" and "。"
  std::function<bool(const QString& output)> passes;
};

const QList<Rule>& rules() {
  // The removal rules below apply only when the input contains one of these words, and pass when
  // the output contains none of them. One word sits in both the casual-ending and dialect lists,
  // so it can fail two rules at once.
  static const QStringList casualEndings = words({"なぁ", "ねぇ", "やん", "やね", "ぞ", "ぜ", "やわ"});
  static const QStringList dialect = words({"ほんま", "めっちゃ", "やで", "やわ", "おる", "せやな", "ちゃう", "あかん"});
  static const QStringList fillers = words({"えーっと", "えーと", "えっと", "あのー", "あのう", "まあ", "なんか"});
  static const QStringList casualCommands = words({"といてな", "とってな", "といてや", "といて。", "とってや"});
  static const QStringList punctuation = words({"、", "。"});
  static const QList<Rule> table{
      {"です・ます調", {}, false,
       [](const QString& o) { return containsAny(o, words({"です", "ます", "ください", "いただ"})); }},
      {"句読点付与", {}, true, [](const QString& o) { return containsAny(o, punctuation); }},
      {"敬語語彙/丁寧体", {}, false,
       [](const QString& o) {
         // Counts non-overlapping occurrences through split. E.g. an output with two of one polite
         // ending and one of the other gives 3, which is more than 2 and passes without any listed
         // vocabulary.
         const qsizetype politeEndings =
             occurrences(o, QString::fromUtf8("ます")) + occurrences(o, QString::fromUtf8("です"));
         return politeEndings > 2 ||
                containsAny(o, words({"いた", "ござ", "申", "おり", "拝", "致し", "存じ", "お願い", "様", "幸い"}));
       }},
      {"カジュアル終助詞除去", casualEndings, false, [](const QString& o) { return !containsAny(o, casualEndings); }},
      {"方言標準語化", dialect, false, [](const QString& o) { return !containsAny(o, dialect); }},
      {"フィラー除去", fillers, false, [](const QString& o) { return !containsAny(o, fillers); }},
      {"カジュアル命令形除去", casualCommands, false, [](const QString& o) { return !containsAny(o, casualCommands); }},
  };
  return table;
}

// Rounded to the nearest integer, halves away from zero; "+" unless negative.
QString lengthChange(qint64 inputCount, qint64 outputCount) {
  // An empty input gives 0 rather than dividing by zero. E.g. 120 characters in and 100 out gives
  // (100/120 − 1) × 100 = −16.67, rounded to −17 and printed as "-17%". 100 in and 100 out prints
  // "+0%".
  const double ratio = inputCount > 0 ? (double(outputCount) / double(inputCount) - 1.0) * 100.0 : 0.0;
  const long long r = std::llround(ratio);
  return (r < 0 ? QString::number(r) : QStringLiteral("+") + QString::number(r)) + QLatin1Char('%');
}

}  // namespace

QList<KeigoIndicator> keigoIndicators(const QString& input, const QString& output) {
  QList<KeigoIndicator> out;
  static const QStringList punctuation = words({"、", "。"});
  for (const Rule& rule : rules()) {
    // The punctuation flag takes precedence: that rule applies only when the input has neither
    // mark. Otherwise an empty word list means the rule always applies, and a non-empty one needs
    // at least one of its words in the input. So the number of indicators differs from sample to
    // sample.
    const bool applies = rule.appliesWhenInputLacks ? !containsAny(input, punctuation)
                         : rule.appliesWhenInputHas.isEmpty() ? true
                                                              : containsAny(input, rule.appliesWhenInputHas);
    if (applies) out.append({QString::fromUtf8(rule.name), rule.passes(output)});
  }
  return out;
}

PassRate keigoPassRate(const QList<KeigoVerificationResult>& results) {
  PassRate rate;
  for (const KeigoVerificationResult& r : results)
    for (const KeigoIndicator& i : keigoIndicators(r.input, r.output)) {
      ++rate.total;
      rate.passed += i.passed ? 1 : 0;
    }
  return rate;
}

QString keigoReport(const KeigoVerificationResult& r) {
  const qint64 inputCount = characterCount(r.input);
  QString s = QStringLiteral("## ") + r.sampleLabel + QStringLiteral("\n\n- **Duration**: ") + fixed(r.durationMs, 0);
  // Error results show only the input, with its length in the heading, and no output, length
  // change or indicator table.
  if (r.isError) {
    s += QString::fromUtf8(" ms\n- **Status**: ❌ Error: ") + r.errorMessage.value_or(QString());
    s += QStringLiteral("\n\n### Input (") + QString::number(inputCount) + QStringLiteral(" chars)\n\n```\n");
    s += r.input + QStringLiteral("\n```");
    return s;
  }
  const qint64 outputCount = characterCount(r.output);
  s += QStringLiteral(" ms\n- **Length**: ") + QString::number(inputCount) + QString::fromUtf8(" → ");
  s += QString::number(outputCount) + QStringLiteral(" chars (") + lengthChange(inputCount, outputCount);
  s += QStringLiteral(")\n\n### Input\n\n```\n") + r.input;
  s += QStringLiteral("\n```\n\n### Output\n\n```\n") + r.output;
  s += QStringLiteral("\n```\n\n### Quality Indicators\n\n| Check | Result |\n|-------|--------|");
  for (const KeigoIndicator& i : keigoIndicators(r.input, r.output))
    s += QStringLiteral("\n| ") + i.name + QStringLiteral(" | ") + QString::fromUtf8(i.passed ? "✅" : "❌") +
         QStringLiteral(" |");
  return s;
}

QString keigoWholeReport(const QList<KeigoVerificationResult>& results, const std::optional<QString>& modelID,
                         const QDateTime& now) {
  // With no model ID, the header shows "(unknown)" both as the ID and as the argument given to
  // modelLabel.
  const QString id = modelID.value_or(QStringLiteral("(unknown)"));
  const PassRate rate = keigoPassRate(results);
  QStringList parts;
  parts << QStringLiteral("# Business Style (Keigo) Verification Report\n\n- **Model**: ") + modelLabel(id) +
               QStringLiteral(" (`") + id + QStringLiteral("`)\n- **Timestamp**: ") + internetDateTime(now) +
               QStringLiteral("\n- **Pass Rate**: ") + QString::number(rate.passed) + QStringLiteral(" / ") +
               QString::number(rate.total) + QStringLiteral(" (") + QString::number(rate.percent()) +
               QStringLiteral("%)\n- **Sample Count**: ") + QString::number(results.size());
  for (const KeigoVerificationResult& r : results) parts << keigoReport(r);
  // The header and each sample's section are separated by a Markdown horizontal rule.
  return parts.join(QStringLiteral("\n\n---\n\n"));
}

}  // namespace parlwise::ui
