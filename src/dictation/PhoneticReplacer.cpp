#include "dictation/PhoneticReplacer.h"
#include "foundation/TextMetrics.h"

#include "dictation/UnicodeText.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace parlwise {

namespace PhoneticReplacer {
namespace {

bool allKatakana(const QString& s) {
  const QStringList chars = text::graphemes(s);
  if (chars.isEmpty()) return false;
  return std::all_of(chars.begin(), chars.end(), [](const QString& c) { return text::isKatakana(text::firstScalar(c)); });
}

// The character (grapheme) that ends just before `pos` / starts at `pos`.
QString characterBefore(const QString& s, qsizetype pos) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  f.setPosition(pos);
  const qsizetype start = f.toPreviousBoundary();
  return start < 0 ? QString() : s.mid(start, pos - start);
}
QString characterAt(const QString& s, qsizetype pos) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  f.setPosition(pos);
  const qsizetype end = f.toNextBoundary();
  return end < 0 ? QString() : s.mid(pos, end - pos);
}

QString replaceKatakanaWord(const QString& text, const QString& source, const QString& target) {
  QString result;
  qsizetype pos = 0;
  while (true) {
    const qsizetype hit = text.indexOf(source, pos);
    if (hit < 0) break;
    if (hit > 0 && text::isKatakana(text::firstScalar(characterBefore(text, hit)))) {
      const qsizetype firstEnd = hit + characterAt(text, hit).size();
      result += QStringView(text).mid(pos, firstEnd - pos);
      pos = firstEnd;
      continue;
    }
    const qsizetype end = hit + source.size();
    if (end < text.size() && text::isKatakana(text::firstScalar(characterAt(text, end)))) {
      result += QStringView(text).mid(pos, end - pos);
      pos = end;
      continue;
    }
    result += QStringView(text).mid(pos, hit - pos);
    result += target;
    pos = end;
  }
  result += QStringView(text).mid(pos);
  return result;
}

}  // namespace

QString apply(const QString& input, const ReplacementPairs& pairs) {
  if (input.isEmpty() || pairs.isEmpty()) return input;
  struct Ordered {
    qsizetype length;
    const ReplacementPair* pair;
  };
  std::vector<Ordered> ordered;
  ordered.reserve(size_t(pairs.size()));
  for (const auto& p : pairs) ordered.push_back({characterCount(p.source), &p});
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) { return a.length > b.length; });

  QString text = input;
  for (const auto& [length, pair] : ordered) {
    if (pair->source.isEmpty() || !text.contains(pair->source)) continue;
    if (allKatakana(pair->source)) {
      text = replaceKatakanaWord(text, pair->source, pair->target);
    } else {
      text.replace(pair->source, pair->target);
    }
  }
  return text;
}

}  // namespace PhoneticReplacer
}  // namespace parlwise
