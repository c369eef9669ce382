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

bool onGraphemeBoundary(const QString& s, qsizetype pos) {
  if (pos <= 0 || pos >= s.size()) return true;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  f.setPosition(pos);
  return f.isAtBoundary();
}

// Replaces the matches that begin and end on whole user-perceived characters, so a source never
// takes part of a letter with it (an accent left behind on the target). A katakana source must
// also stand as a whole katakana word.
QString replaceWhole(const QString& text, const QString& source, const QString& target, bool katakanaWord) {
  QString result;
  qsizetype pos = 0, search = 0;
  while (true) {
    const qsizetype hit = text.indexOf(source, search);
    if (hit < 0) break;
    const qsizetype end = hit + source.size();
    if (!onGraphemeBoundary(text, hit) || !onGraphemeBoundary(text, end)) {
      search = hit + 1;
      continue;
    }
    if (katakanaWord && hit > 0 && text::isKatakana(text::firstScalar(characterBefore(text, hit)))) {
      search = hit + characterAt(text, hit).size();
      continue;
    }
    if (katakanaWord && end < text.size() && text::isKatakana(text::firstScalar(characterAt(text, end)))) {
      search = end;
      continue;
    }
    result += QStringView(text).mid(pos, hit - pos);
    result += target;
    pos = search = end;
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

  // One normal form on both sides: an entry typed composed matches a transcript that came decomposed.
  QString text = input.normalized(QString::NormalizationForm_C);
  for (const auto& [length, pair] : ordered) {
    const QString source = pair->source.normalized(QString::NormalizationForm_C);
    if (source.isEmpty() || !text.contains(source)) continue;
    text = replaceWhole(text, source, pair->target.normalized(QString::NormalizationForm_C), allKatakana(source));
  }
  return text;
}

}  // namespace PhoneticReplacer
}  // namespace parlwise
