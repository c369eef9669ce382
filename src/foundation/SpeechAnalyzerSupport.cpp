/*
 * A fixed language list and one flag shared across the process, starting false, behind plain
 * functions.
 */
#include "foundation/SpeechAnalyzerSupport.h"

#include <atomic>

namespace parlwise {
namespace {
// Atomic, so setting and reading it from different threads causes no data race.
std::atomic<bool> available{false};
}

const QStringList& speechAnalyzerSupportedLanguages() {
  static const QStringList languages{"ar", "da", "de", "en", "es", "fi", "fr", "he", "it", "ja", "ko",
                                     "ms", "nb", "nl", "pt", "ru", "sv", "th", "tr", "vi", "zh"};
  return languages;
}

bool speechAnalyzerAvailable() { return available.load(); }
void setSpeechAnalyzerAvailable(bool value) { available.store(value); }

}  // namespace parlwise
