#pragma once
// Cuts a long text into synthesis pieces: after a sentence end once a piece has reached the
// target length, else after the last clause delimiter when it reaches the maximum, else hard
// at the maximum. Lengths count user-perceived characters (grapheme clusters). Any thread.
#include <QString>
#include <QStringList>

namespace parlwise {

// Requires 1 <= targetChunkSize <= maxChunkSize. Joining the pieces gives the trimmed text.
QStringList chunkTextForSynthesis(const QString& text, int targetChunkSize, int maxChunkSize);

}  // namespace parlwise
