#pragma once
// The fixed texts a failed dictation shows the user: an error's own description is never
// shown, only the message its keywords choose.
#include <QString>
#include <exception>

namespace parlwise {

// `isProcessing`: true after the release (transcription), false at a start.
QString userMessage(const QString& errorDescription, bool isProcessing);
QString userMessage(const std::exception& error, bool isProcessing);

// An error's description as the user-message table and the log lines read it.
QString errorDescription(const std::exception& error);

}  // namespace parlwise
