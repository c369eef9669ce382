/*
 * Turns raw language model text into a candidate refinement and decides whether it may replace the
 * input. cleanModelOutput drops the first reasoning block and the transcription markers, then
 * heading lines and leading labels. validateRefinementOutput bounds the output length against the
 * input, loosely when the options may change length a lot. In strict mode it also rejects a lost
 * question mark, drift away from Japanese, and ASCII words absent from both input and hints.
 * Rejections carry a reason text.
 */
#include "refinement/RefinementOutput.h"

#include "refinement/RefinementPrompts.h"
#include "foundation/TextMetrics.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace parlwise {
namespace {

// ICU, so that \s, ^ and $ know every Unicode space and line end.
const icu::RegexPattern* headingLinePattern() {
  // Compiled once; if compiling fails the pointer is null and callers treat the text as having no
  // headings.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            "(?m)^[ \\t]*(?:-{2,}\\s*(?:CORRECTED(?:\\s+TEXT)?|修正(?:テキスト|後)?)\\s*-{2,}"
            "|修正後[:：]?|修正[:：]|Corrected[:：]?|書き起こし[:：]?|Transcription[:：]?)[ \\t]*$"),
        0, error, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  return pattern.get();
}

// Where the last heading line ends, or -1 when there is none.
qsizetype endOfLastHeadingLine(const QString& text) {
  const icu::RegexPattern* pattern = headingLinePattern();
  if (!pattern) return -1;
  // A read-only alias over the QString's UTF-16 buffer, so no copy is made and offsets match
  // QString indices.
  const icu::UnicodeString alias(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(alias, status));
  if (U_FAILURE(status)) return -1;
  qsizetype end = -1;
  while (matcher->find(status) && U_SUCCESS(status)) end = matcher->end(status);
  return end;
}

QString withoutHeadingLines(const QString& text) {
  const qsizetype end = endOfLastHeadingLine(text);
  if (end < 0) return text;
  const QString after = text.mid(end).trimmed();
  // Text after the last heading is kept, but a reply made only of headings is left as it was, so
  // it is not emptied. Example: "Corrected:\nHello" gives "Hello".
  return after.isEmpty() ? text : after;
}

QString withoutLeadingLabels(QString text) {
  static const QString labels[] = {QStringLiteral("修正後:"), QStringLiteral("修正後："), QStringLiteral("Corrected:"),
                                   QStringLiteral("書き起こし:"), QStringLiteral("Transcription:")};
  for (const QString& label : labels) {
    // Labels are tried in array order, each stripped at most once.
    if (text.startsWith(label)) text = text.mid(label.size()).trimmed();
    // A reply equal to a label without its colon, such as "Corrected", is emptied.
    if (text == label.chopped(1)) text.clear();
  }
  return text;
}

bool endsWithQuestionMark(const QString& text) {
  const QString trimmed = text.trimmed();
  // Both the ASCII and the full-width question mark count.
  return trimmed.endsWith(u'?') || trimmed.endsWith(u'？');
}

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

QString removeReasoningBlock(const QString& text) {
  static const QString open = QStringLiteral("<think>");
  static const QString close = QStringLiteral("</think>");
  const qsizetype start = text.indexOf(open);
  if (start < 0) return text;
  const qsizetype closing = text.indexOf(close, start + open.size());
  QString out = text;
  // Example: "a<think>x</think>b" gives "ab". An unclosed block drops everything from its opening
  // tag to the end. Only the first block is removed.
  out.remove(start, closing < 0 ? text.size() - start : closing + close.size() - start);
  return out;
}

QString cleanModelOutput(const QString& raw) {
  QString text = removeReasoningBlock(raw).trimmed();
  text.remove(QString::fromUtf16(kTranscriptionStartMarker));
  text.remove(QString::fromUtf16(kTranscriptionEndMarker));
  text = withoutHeadingLines(text.trimmed());
  return withoutLeadingLabels(text);
}

RefinementValidation validateRefinementOutput(const QString& output, const QString& input,
                                              const QStringList& hintWords, const LLMRefinementOptions& options) {
  const qsizetype outputLength = characterCount(output);
  if (outputLength == 0) return RefinementValidation::rejected(QStringLiteral("output is empty"));

  // Translation, business style, a writing style and compression may change the length a lot.
  const bool loose = options.translateToLanguage || options.convertToKeigo || options.hasStyleContext() ||
                     options.compressText;
  const qsizetype n = characterCount(input);
  qsizetype maximum = 0;
  qsizetype minimum = 0;
  if (loose) {
    // Loose bounds: with n = 30 the output may be 10 to 90 characters; inputs under 6 characters
    // need just 1.
    maximum = 3 * n;
    minimum = n < 6 ? 1 : n / 3;
  } else {
    // Strict bounds: with n = 100 the maximum is max(150, 110) = 150. The minimum is max(95, 97) =
    // 97, or max(70, 85) = 85 when fillers are removed. With n = 10 the maximum is 20.
    maximum = std::max(3 * n / 2, n + 10);
    const double factor = options.removeFillers ? 0.7 : 0.95;
    const qsizetype margin = options.removeFillers ? 15 : 3;
    minimum = std::max(qsizetype(factor * double(n)), n - margin);
  }
  if (outputLength > maximum) {
    return RefinementValidation::rejected(
        QStringLiteral("output too long (%1 > %2, input=%3)").arg(outputLength).arg(maximum).arg(n));
  }
  if (outputLength < minimum) {
    return RefinementValidation::rejected(
        QStringLiteral("output too short (%1 < %2, input=%3) — likely content deletion")
            .arg(outputLength)
            .arg(minimum)
            .arg(n));
  }
  // Loose options skip the content checks below, since rewritten text may legitimately change
  // words and language.
  if (loose) return RefinementValidation::accepted(output);

  if (endsWithQuestionMark(input) && !endsWithQuestionMark(output)) {
    return RefinementValidation::rejected(QStringLiteral("question mark lost — LLM likely answered the question"));
  }

  const double inputRatio = japaneseRatio(input);
  const double outputRatio = japaneseRatio(output);
  // Drift needs a mostly Japanese input and an output under 0.2, so mixed text between those
  // values passes.
  if (inputRatio > 0.5 && outputRatio < 0.2) {
    return RefinementValidation::rejected(
        QString::asprintf("language drift detected (input JP ratio=%.2f, output JP ratio=%.2f)", inputRatio,
                          outputRatio));
  }

  std::set<QString> newWords = newASCIIWords(output, input);
  // Hints are lowercased to match the word set, so hint words may appear as new words.
  for (const QString& hint : hintWords) newWords.erase(hint.toLower());
  if (!newWords.empty()) {
    const QStringList sorted(newWords.begin(), newWords.end());
    return RefinementValidation::rejected(QStringLiteral("new ASCII words appeared: ") + sorted.join(QStringLiteral(", ")));
  }
  return RefinementValidation::accepted(output);
}

double japaneseRatio(const QString& text) {
  qsizetype japanese = 0;
  qsizetype ascii = 0;
  for (const char32_t c : text.toUcs4()) {
    // Kana, CJK Extension A and unified ideographs count as Japanese; ASCII letters and digits
    // count as ASCII; everything else is ignored. Example: "東京abc" gives 2 / 5 = 0.4, and text
    // with neither gives 0.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) {
      ++japanese;
    } else if (c <= 0x7F && (isAsciiLetter(QChar(c)) || (c >= u'0' && c <= u'9'))) {
      ++ascii;
    }
  }
  const qsizetype counted = japanese + ascii;
  return counted == 0 ? 0.0 : double(japanese) / double(counted);
}

std::set<QString> asciiWords(const QString& text) {
  std::set<QString> words;
  qsizetype start = 0;
  // The loop runs one index past the end so the final run is flushed. Words are runs of at least 3
  // ASCII letters, lowercased, and digits split them. Example: "API v2 key" gives {"api", "key"}.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && isAsciiLetter(text.at(i))) continue;
    if (i - start >= 3) words.insert(text.mid(start, i - start).toLower());
    start = i + 1;
  }
  return words;
}

std::set<QString> newASCIIWords(const QString& output, const QString& input) {
  std::set<QString> words = asciiWords(output);
  // Output words minus input words, compared in lowercase.
  for (const QString& known : asciiWords(input)) words.erase(known);
  return words;
}

}  // namespace parlwise
