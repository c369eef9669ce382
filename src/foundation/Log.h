#pragma once
// Logging: one QLoggingCategory per component under "app.parlwise.Parlwise", a sink that
// writes to the systemd journal (when stderr is connected to it) or to stderr, and the
// privacy rule for user text.
#include <QLoggingCategory>
#include <QString>

// Declares/defines a component category "app.parlwise.Parlwise.<component>".
#define PARLWISE_DECLARE_LOG(var) Q_DECLARE_LOGGING_CATEGORY(var)
#define PARLWISE_DEFINE_LOG(var, component) Q_LOGGING_CATEGORY(var, "app.parlwise.Parlwise." component)

namespace parlwise::log {

// Debug logging shows private strings and enables debug-level messages. It is on when
// the environment variable PARLWISE_DEBUG_LOGGING is "1" or "true", or when set here.
bool debugLoggingEnabled();
void setDebugLoggingEnabled(bool enabled);

// User text (transcripts, names, error descriptions): "<private>" unless debug logging is on.
QString redact(const QString& text);
inline QString redact(const std::string& text) { return redact(QString::fromStdString(text)); }

enum class Sink { Automatic, Journal, Stderr };

// Installs the message handler. Automatic picks the journal when JOURNAL_STREAM says stderr
// is the journal, else stderr.
void installSink(Sink sink = Sink::Automatic);

// One stderr line: "<ISO time> <level> <category>: <message>".
QString formatLine(QtMsgType type, const char* category, const QString& message);

}  // namespace parlwise::log
