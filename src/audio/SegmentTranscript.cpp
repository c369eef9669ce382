#include "audio/SegmentTranscript.h"

#include <QTextBoundaryFinder>
#include <algorithm>

namespace parlwise {

int characterCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

QString SegmentTranscript::commitSegment(const QString& text, bool final, QString* committed) {
  const int n = characterCount(text);
  if (joinsRestarts && lastSegmentLength > 5 && n < lastSegmentLength / 2) {
    if (!currentSegmentText.isEmpty()) {
      committedSegments << currentSegmentText;
      if (committed) *committed = currentSegmentText;
    }
    currentSegmentText = text;
    lastSegmentLength = n;
  } else {
    currentSegmentText = text;
    lastSegmentLength = std::max(lastSegmentLength, n);
  }
  isFinal = final;
  return fullTranscript();
}

void SegmentTranscript::reset() {
  committedSegments.clear();
  currentSegmentText.clear();
  lastSegmentLength = 0;
  isFinal = false;
}

}  // namespace parlwise
