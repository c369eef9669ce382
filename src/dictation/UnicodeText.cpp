/*
 * Bridges QString and ICU: regular-expression replacement with a per-thread cache of compiled
 * patterns, grapheme splitting through Qt's boundary finder, and code-unit tests for line ends,
 * ideographs and katakana. The regex functions convert to an icu::UnicodeString and back, so
 * offsets stay in UTF-16 code units on both sides. A pattern that fails to compile throws instead
 * of being cached.
 */
#include "dictation/UnicodeText.h"

#include <QTextBoundaryFinder>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace parlwise::text {
namespace {

// Builds the ICU string from the same UTF-16 code units, so a surrogate pair stays two units and
// indices agree with QString.
icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The map is thread_local, so each thread compiles its own copy and needs no lock; the key pairs
// the pattern with the case flag, so the same text compiled both ways gives two entries.
const icu::RegexPattern& compiled(const QString& pattern, bool caseInsensitive) {
  thread_local std::map<std::pair<QString, bool>, std::unique_ptr<icu::RegexPattern>> cache;
  auto key = std::make_pair(pattern, caseInsensitive);
  auto it = cache.find(key);
  if (it != cache.end()) return *it->second;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(toIcu(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  // The throw comes before emplace, so the bad pattern is not cached and throws again on every
  // call.
  if (U_FAILURE(status)) throw std::invalid_argument("bad regular expression: " + pattern.toStdString());
  return *cache.emplace(key, std::move(re)).first->second;
}

}  // namespace

QString regexReplaceAll(const QString& input, const QString& pattern, const QString& replacement,
                        bool caseInsensitive) {
  const icu::UnicodeString in = toIcu(input);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled(pattern, caseInsensitive).matcher(in, status));
  // Matcher or replacement failures hand back the input unchanged; only a bad pattern escapes as
  // an exception.
  if (U_FAILURE(status)) return input;
  const icu::UnicodeString out = matcher->replaceAll(toIcu(replacement), status);
  if (U_FAILURE(status)) return input;
  return fromIcu(out);
}

QString escapedPattern(const QString& literal) {
  return QStringLiteral("\\Q") + literal + QStringLiteral("\\E");
}

// Each step from one boundary to the next yields one cluster, so "e" followed by a combining acute
// accent comes out as a single entry; empty text gives an empty list.
QStringList graphemes(const QString& text) {
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    if (end > start) out.append(text.mid(start, end - start));
    start = end;
  }
  return out;
}

char32_t firstScalar(const QString& character) {
  if (character.isEmpty()) return 0;
  const char16_t hi = character.at(0).unicode();
  // A surrogate pair is joined into one scalar; a lone high surrogate is returned as it stands.
  if (QChar::isHighSurrogate(hi) && character.size() > 1) return QChar::surrogateToUcs4(hi, character.at(1).unicode());
  return hi;
}

QString trimWhitespace(const QString& text) { return text.trimmed(); }

QString trimNewlines(const QString& text) {
  qsizetype b = 0, e = text.size();
  while (b < e && isLineEnd(text.at(b).unicode())) ++b;
  while (e > b && isLineEnd(text.at(e - 1).unicode())) --e;
  return text.mid(b, e - b);
}

QString trimSpacesAndTabs(const QString& text) {
  qsizetype b = 0, e = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (b < e && blank(text.at(b))) ++b;
  while (e > b && blank(text.at(e - 1))) --e;
  return text.mid(b, e - b);
}

bool isLineEnd(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool containsLineEnd(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return isLineEnd(c.unicode()); });
}

bool isIdeograph(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

bool isKatakana(char32_t c) { return (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xFF65 && c <= 0xFF9F); }

bool containsIdeographs(const QString& text) {
  // Both ranges lie in the BMP and ideographs never combine, so code units suffice.
  return std::any_of(text.begin(), text.end(), [](QChar c) { return isIdeograph(c.unicode()); });
}

}  // namespace parlwise::text
