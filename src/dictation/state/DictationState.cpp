/*
 * Gives each recording state its enumerator name for log lines; a value outside the enum yields an
 * empty string.
 */
#include "dictation/state/DictationState.h"

namespace parlwise {

QString toString(RecordingState state) {
  switch (state) {
    case RecordingState::idle: return QStringLiteral("idle");
    case RecordingState::recording: return QStringLiteral("recording");
    case RecordingState::transcribing: return QStringLiteral("transcribing");
  }
  return {};
}

}  // namespace parlwise
