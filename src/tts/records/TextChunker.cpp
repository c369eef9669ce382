/*
 * Splits text into synthesis pieces by walking its grapheme clusters and growing one piece at a
 * time. A sentence end cuts once the piece reaches the target; at the maximum the piece is cut
 * after its last clause delimiter, keeping the characters after it as the start of the next piece,
 * or cut whole when none was seen. Text short enough to fit the maximum is returned as one piece.
 */
#include "tts/records/TextChunker.h"

#include <QSet>
#include <QTextBoundaryFinder>
#include <cassert>
#include <optional>
#include <vector>

#include "foundation/TextMetrics.h"

namespace parlwise {

namespace {

const QSet<QString>& sentenceEndDelimiters() {
  static const QSet<QString> set{QStringLiteral("\u3002"), QStringLiteral("\uFF01"), QStringLiteral("\uFF1F"),
                                 QStringLiteral("\uFF0E"), QStringLiteral("."),      QStringLiteral("!"),
                                 QStringLiteral("?"),      QStringLiteral("\n")};
  return set;
}

const QSet<QString>& clauseDelimiters() {
  static const QSet<QString> set{QStringLiteral("\u3001"), QStringLiteral("\uFF0C"), QStringLiteral("\uFF1B"),
                                 QStringLiteral("\uFF1A"), QStringLiteral("\u30FB"), QStringLiteral("\u2026"),
                                 QStringLiteral("\u2014"), QStringLiteral(","),      QStringLiteral(";"),
                                 QStringLiteral(":")};
  return set;
}

std::vector<QString> graphemes(const QString& text) {
  std::vector<QString> out;
  // The finder starts at position 0, so each boundary it reports ends one cluster that begins
  // where the previous one ended.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    out.push_back(text.mid(start, end - start));
    start = end;
  }
  return out;
}

// The piece being built, kept as characters so that lengths and cuts are in characters.
struct Piece {
  std::vector<QString> chars;
  // Joins chars[from, to), with to clamped to the piece's length.
  QString joined(size_t from = 0, size_t to = SIZE_MAX) const {
    QString s;
    for (size_t i = from; i < std::min(to, chars.size()); ++i) s += chars[i];
    return s;
  }
};

}  // namespace

QStringList chunkTextForSynthesis(const QString& text, int targetChunkSize, int maxChunkSize) {
  assert(targetChunkSize >= 1 && targetChunkSize <= maxChunkSize);
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  if (characterCount(trimmed) <= maxChunkSize) return {trimmed};

  QStringList result;
  Piece current;
  // Index inside current of the latest clause delimiter, reset whenever current is cut.
  std::optional<size_t> lastClause;
  for (const QString& ch : graphemes(trimmed)) {
    current.chars.push_back(ch);
    if (clauseDelimiters().contains(ch)) lastClause = current.chars.size() - 1;
    const auto length = static_cast<int>(current.chars.size());
    // A sentence end below the target length does not cut; e.g. with target 3 and maximum 5,
    // "ab,cdefg" becomes "ab," (cut after the comma at the maximum) and then "cdefg" (hard cut, no
    // delimiter left).
    if (sentenceEndDelimiters().contains(ch) && length >= targetChunkSize) {
      result << current.joined();
      current.chars.clear();
      lastClause.reset();
    } else if (length >= maxChunkSize) {
      if (!lastClause) {
        result << current.joined();
        current.chars.clear();
      } else {
        result << current.joined(0, *lastClause + 1);
        // What follows the delimiter stays in current and contains no clause delimiter, so
        // resetting lastClause below loses nothing.
        current.chars.erase(current.chars.begin(), current.chars.begin() + static_cast<long>(*lastClause + 1));
      }
      lastClause.reset();
    }
  }
  const QString rest = current.joined();
  // Only a non-blank remainder becomes the last piece.
  if (!rest.trimmed().isEmpty()) result << rest;
  return result;
}

}  // namespace parlwise
