#pragma once
// What the settings need to know of the speech-analyser engine before that engine exists.
#include <QStringList>

namespace parlwise {

// The dictation languages the speech-analyser engine offers (exact, case-sensitive codes).
const QStringList& speechAnalyzerSupportedLanguages();

// Whether the speech-analyser engine can run on this machine; the platform layer decides at
// start-up, before the settings are created. Off until then.
bool speechAnalyzerAvailable();
void setSpeechAnalyzerAvailable(bool available);

}  // namespace parlwise
