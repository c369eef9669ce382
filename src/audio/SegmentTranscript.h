#pragma once
// The classic recogniser restarts its hypothesis now and then during a long utterance; the
// transcript keeps the text before each restart as committed segments.
#include <QString>
#include <QStringList>

namespace parlwise {

struct SegmentTranscript {
  QStringList committedSegments;
  QString currentSegmentText;
  int lastSegmentLength = 0;
  bool isFinal = false;
  // Off for recognisers that never restart: every result is then the whole transcript.
  bool joinsRestarts = true;

  // Segments are joined without a separator, as the recogniser's own text carries its spacing.
  QString fullTranscript() const { return committedSegments.join(QString()) + currentSegmentText; }
  // Applies one result; returns the full transcript. `committed` receives a segment that a
  // detected restart committed.
  QString commitSegment(const QString& text, bool final, QString* committed = nullptr);
  void reset();
};

}  // namespace parlwise
