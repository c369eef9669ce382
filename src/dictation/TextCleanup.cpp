/*
 * Cleans up dictation text with regex passes through text::regexReplaceAll. removeCJKSpacing drops
 * whitespace before punctuation and between two characters of the kCjk ranges. normalizeOutputText
 * runs it for "ja" and "zh" only, then puts a line break after each sentence end.
 * removeFillerWords deletes hesitation words and comma-wrapped fillers by language, then tidies
 * leftover spaces and doubled commas. rootMeanSquare gives the level of a sample buffer.
 */
#include "dictation/TextCleanup.h"

#include "dictation/UnicodeText.h"

#include <array>
#include <cmath>

namespace parlwise {
namespace {

using text::regexReplaceAll;

// One or more whitespace characters, with the no-break and ideographic spaces listed explicitly.
const QString kSpaceRun = QStringLiteral("[\\s\\p{Zs}\\x{00A0}\\x{3000}]+");
// A single character from these ranges, captured as a group so a replacement can keep it with $1
// or $2.
const QString kCjk = QStringLiteral("([\\x{3000}-\\x{9FFF}\\x{F900}-\\x{FAFF}])");

// Each is removed only when it stands alone: after the start, 、, 。 or whitespace, and before
// punctuation, whitespace or the end.
const std::array<QString, 13> kJapaneseHesitations = {
    QStringLiteral("えーと"), QStringLiteral("えーっと"), QStringLiteral("えっと"), QStringLiteral("あのー"),
    QStringLiteral("あのう"), QStringLiteral("あの"), QStringLiteral("うーん"), QStringLiteral("ううん"),
    QStringLiteral("ええと"), QStringLiteral("ええっと"), QStringLiteral("あー"), QStringLiteral("あぁ"),
    QStringLiteral("ああ")};
// Each is removed only when enclosed by 、 or 。 on both sides.
const std::array<QString, 4> kJapaneseCommaFillers = {QStringLiteral("まあ"), QStringLiteral("まぁ"),
                                                      QStringLiteral("その"), QStringLiteral("なんか")};
const std::array<QString, 10> kEnglishHesitations = {
    QStringLiteral("um"), QStringLiteral("umm"), QStringLiteral("uh"), QStringLiteral("uhh"), QStringLiteral("uhm"),
    QStringLiteral("ah"), QStringLiteral("ahh"), QStringLiteral("er"), QStringLiteral("erm"), QStringLiteral("hmm")};
// Each is removed only when it sits between two commas.
const std::array<QString, 3> kEnglishCommaFillers = {QStringLiteral("like"), QStringLiteral("you know"),
                                                     QStringLiteral("i mean")};

bool isSentenceEnd(QChar c) {
  // Both full-width and ASCII ! and ? count, but the only full stop is the ideographic one, so an
  // ASCII period as in "3.5" never breaks a line.
  return c == u'。' || c == u'！' || c == u'？' || c == u'!' || c == u'?';
}

// The English tables hold words that are real words elsewhere (German "er"), so they
// apply to English dictations only.
bool isEnglish(const QString& language) {
  return language == u"en" || language.startsWith(u"en-");
}

}  // namespace

QString removeCJKSpacing(const QString& input) {
  // Whitespace directly before punctuation is dropped and the mark kept, e.g. "今日 。" becomes
  // "今日。".
  QString t = regexReplaceAll(
      input, kSpaceRun + QStringLiteral("([\\x{3001}\\x{3002}\\x{FF01}\\x{FF1F}\\x{FF0C}\\x{FF1A}\\x{FF1B}！？!?、。])"),
      QStringLiteral("$1"));
  const QString between = kCjk + kSpaceRun + kCjk;
  // Matches cannot overlap: in "日 本 語" the first pass joins "日本" and consumes 本, leaving "日本 語";
  // the next pass joins the rest. Passes stop when nothing changes, at most three.
  for (int pass = 0; pass < 3; ++pass) {
    QString next = regexReplaceAll(t, between, QStringLiteral("$1$2"));
    if (next == t) break;
    t = std::move(next);
  }
  return t;
}

QString normalizeOutputText(const QString& input, const QString& language) {
  // Other languages come back untouched, with no spacing removal either.
  if (language != u"ja" && language != u"zh") return input;
  QString t = removeCJKSpacing(input);
  // Existing line breaks are dropped, so the only breaks left are the ones added after sentence
  // ends.
  t.remove(QChar(u'\n'));
  QString out;
  out.reserve(t.size() + 16);
  // Walking graphemes, a mark that is part of a longer cluster (size over 1) never adds a break.
  // "はい。次！" becomes "はい。\n次！\n", and the trailing break is then trimmed.
  for (const QString& ch : text::graphemes(t)) {
    out += ch;
    if (ch.size() == 1 && isSentenceEnd(ch.at(0))) out += QChar(u'\n');
  }
  return text::trimNewlines(out);
}

QString removeFillerWords(const QString& input, const QString& language) {
  QString t = input;
  // Any language code starting with "ja" takes the Japanese tables.
  if (language.startsWith(u"ja")) {
    for (const QString& w : kJapaneseHesitations) {
      // The leading boundary is captured and put back, and the lookahead leaves the following mark
      // in place, e.g. "えーと、今日" becomes "、今日".
      t = regexReplaceAll(t, QStringLiteral("(^|[、。\\s])") + text::escapedPattern(w) +
                                 QStringLiteral("(?=[、。\\s,.!?]|$)"),
                          QStringLiteral("$1"));
    }
    for (const QString& w : kJapaneseCommaFillers) {
      // Both marks are matched but only the first is kept, e.g. "、まあ、" becomes "、".
      t = regexReplaceAll(t, QStringLiteral("([、。])") + text::escapedPattern(w) + QStringLiteral("([、。])"),
                          QStringLiteral("$1"));
    }
  } else if (isEnglish(language)) {
    for (const QString& w : kEnglishHesitations) {
      // Whole words only, along with one following comma: "So, um, yes" becomes "So,  yes", and
      // the double space is collapsed below.
      t = regexReplaceAll(t, QStringLiteral("\\b") + text::escapedPattern(w) + QStringLiteral("\\b,?"), QString(),
                          true);
    }
    for (const QString& w : kEnglishCommaFillers) {
      // The comma pair becomes one comma, e.g. "it was, like, big" becomes "it was, big".
      t = regexReplaceAll(t, QStringLiteral(",\\s*") + text::escapedPattern(w) + QStringLiteral("\\s*,"),
                          QStringLiteral(","), true);
    }
  }
  // Tidies what the removals leave: space runs are collapsed, a space before punctuation is
  // dropped, and repeated 、 or commas are merged.
  t = regexReplaceAll(t, QStringLiteral(" {2,}"), QStringLiteral(" "));
  t = regexReplaceAll(t, QStringLiteral(" ([、。,.!?])"), QStringLiteral("$1"));
  t = regexReplaceAll(t, QStringLiteral("、{2,}"), QStringLiteral("、"));
  t = regexReplaceAll(t, QStringLiteral(",{2,}"), QStringLiteral(","));
  return text::trimWhitespace(t);
}

float rootMeanSquare(std::span<const float> samples) {
  // An empty buffer gives 0 instead of dividing by zero; {3, 4} gives sqrt(25 / 2), about 3.54.
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / float(samples.size()));
}

}  // namespace parlwise
