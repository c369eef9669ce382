/*
 * Folds each recogniser result into the transcript and commits the previous segment when a much
 * shorter result signals a restart.
 */
#include "audio/SegmentTranscript.h"

#include "foundation/TextMetrics.h"

#include <algorithm>

namespace parlwise {

QString SegmentTranscript::commitSegment(const QString& text, bool final, QString* committed) {
  const int n = int(characterCount(text));
  // A restart needs a previous segment longer than 5 characters and a result under half its
  // length. After 20 characters, an 8-character result commits the previous segment; a
  // 12-character result does not.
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
