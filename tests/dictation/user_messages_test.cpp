/*
 * Checks how userMessage turns raw error descriptions into fixed user-facing messages by keyword.
 * Rows are tried in order, and the first row whose keyword appears wins, whatever its case. Text
 * matching no row falls back to the processing-failure or start-failure message, chosen by
 * isProcessing.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "dictation/UserMessages.h"

using namespace parlwise;

TEST(UserMessages, FirstMatchingKeywordRowWins) {
  const QString microphone = "Microphone error. Please check System Settings > Privacy > Microphone.";
  const QString model = "AI model not ready. Please open Settings > Models to load a model.";
  const QString permission = "Permission denied. Please check System Settings > Privacy > Speech Recognition.";
  const QString memory = "Insufficient memory. Try closing other apps or selecting a smaller model.";
  const QString network = "Network error. Please check your internet connection and try again.";
  const QString failedProcessing = "Transcription failed. Please try recording again.";
  const QString failedStart = "Failed to start recording. Please try again.";
  // isProcessing only picks the fallback message; a keyword match gives the same message either
  // way, as the model rows show.
  struct Case {
    const char* description;
    bool isProcessing;
    QString expected;
  } cases[] = {
      {"Invalid audio format. The selected microphone may not be available.", false, microphone},
      {"No INPUT device", true, microphone},
      {"The audio model not loaded", true, microphone},  // an earlier row beats a later one
      {"ASR model is not loaded.", true, model},
      {"No model selected", false, model},
      {"Model not found; out of memory", true, model},
      {"out of memory while loading the model", true, memory},
      {"Buffer allocation failed", false, memory},
      {"Speech recognition Authorization was denied", false, permission},
      {"The network connection was lost", true, network},
      {"You appear to be offline", false, network},
      {"Speech recognizer is not available for this language.", true, failedProcessing},
      {"Speech recognizer is not available for this language.", false, failedStart},
      {"", true, failedProcessing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(userMessage(QString::fromUtf8(c.description), c.isProcessing), c.expected);
  }
  // An exception is matched by its message text, so Microphone busy maps like the string rows.
  EXPECT_EQ(userMessage(std::runtime_error("Microphone busy"), false), microphone);
}
