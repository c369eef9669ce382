/*
 * Maps an error description onto one of a few translated fixed messages by keyword search, falling
 * back to a start or a transcription message. The description is lowercased before it is matched
 * against the lowercase keywords, so matching ignores case. The texts are marked with
 * QT_TRANSLATE_NOOP for extraction and translated at call time in the RecordingCoordinator
 * context.
 */
#include "dictation/UserMessages.h"

#include <QCoreApplication>
#include <array>
#include <initializer_list>

namespace parlwise {

namespace {

struct MessageRow {
  std::initializer_list<const char*> keywords;
  const char* message;
};

// Tried top to bottom; the first row with a keyword in the description wins.
const std::array<MessageRow, 5> kRows{{
    {{"microphone", "audio", "input"}, QT_TRANSLATE_NOOP("RecordingCoordinator",
                                                         "Microphone error. Please check System Settings > Privacy > Microphone.")},
    {{"not loaded", "model not", "no model"},
     QT_TRANSLATE_NOOP("RecordingCoordinator", "AI model not ready. Please open Settings > Models to load a model.")},
    {{"permission", "denied", "authorization"},
     QT_TRANSLATE_NOOP("RecordingCoordinator",
                       "Permission denied. Please check System Settings > Privacy > Speech Recognition.")},
    {{"memory", "allocation"},
     QT_TRANSLATE_NOOP("RecordingCoordinator",
                       "Insufficient memory. Try closing other apps or selecting a smaller model.")},
    {{"network", "connection", "offline"},
     QT_TRANSLATE_NOOP("RecordingCoordinator",
                       "Network error. Please check your internet connection and try again.")},
}};

// Translation happens on each call, so whichever translator is installed at that moment applies.
QString localized(const char* text) { return QCoreApplication::translate("RecordingCoordinator", text); }

}  // namespace

QString userMessage(const QString& errorDescription, bool isProcessing) {
  const QString description = errorDescription.toLower();
  // Row order decides ties: "Audio driver not loaded" hits "audio" in the first row and gets the
  // microphone message, even though "not loaded" also matches.
  for (const auto& row : kRows) {
    for (const char* keyword : row.keywords) {
      if (description.contains(QLatin1String(keyword))) return localized(row.message);
    }
  }
  return isProcessing ? localized(QT_TRANSLATE_NOOP("RecordingCoordinator", "Transcription failed. Please try recording again."))
                      : localized(QT_TRANSLATE_NOOP("RecordingCoordinator", "Failed to start recording. Please try again."));
}

QString userMessage(const std::exception& error, bool isProcessing) {
  return userMessage(errorDescription(error), isProcessing);
}

// The text of what() is read as UTF-8.
QString errorDescription(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace parlwise
