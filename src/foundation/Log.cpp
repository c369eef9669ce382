/*
 * Sets up the process's logging. A debug switch is read from PARLWISE_DEBUG_LOGGING on first use
 * and can be changed at run time; Qt category filter rules follow it. A message handler writes
 * either to the systemd journal or to stderr. installSink applies the rules and handler,
 * setDebugLoggingEnabled reapplies the rules each time, and redact hides private text unless debug
 * logging is on.
 */
#include "foundation/Log.h"

#include <QDateTime>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace parlwise::log {
namespace {

bool envDebugLogging() {
  const char* v = std::getenv("PARLWISE_DEBUG_LOGGING");
  // Only the exact values "1" and "true" turn it on; "TRUE" or "yes" do not.
  return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
}

std::atomic<bool>& debugFlag() {
  // The environment is read once, on the first call. Later changes to the variable are ignored.
  static std::atomic<bool> flag{envDebugLogging()};
  return flag;
}

void applyFilterRules() {
  // setFilterRules replaces any rules set earlier through it. Only categories under this prefix
  // have their debug output switched.
  QLoggingCategory::setFilterRules(debugFlag().load() ? QStringLiteral("app.parlwise.Parlwise.*.debug=true")
                                                      : QStringLiteral("app.parlwise.Parlwise.*.debug=false"));
}

const char* levelName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    // Qt's critical level is reported as "error".
    case QtCriticalMsg: return "error";
    case QtFatalMsg: return "fatal";
  }
  return "info";
}

int syslogPriority(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return LOG_DEBUG;
    case QtInfoMsg: return LOG_INFO;
    case QtWarningMsg: return LOG_WARNING;
    case QtCriticalMsg: return LOG_ERR;
    case QtFatalMsg: return LOG_CRIT;
  }
  return LOG_INFO;
}

void stderrHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  const QByteArray line = formatLine(type, ctx.category, msg).toUtf8();
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // A fatal message ends the process only after its line has been flushed.
  if (type == QtFatalMsg) std::abort();
}

void journalHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  const QByteArray text = msg.toUtf8();
  // The journal receives the bare message. The level goes in PRIORITY and the category in
  // PARLWISE_CATEGORY, and no formatted line is sent.
  sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%d", syslogPriority(type),
                  "SYSLOG_IDENTIFIER=parlwise", "PARLWISE_CATEGORY=%s", ctx.category ? ctx.category : "default",
                  nullptr);
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

bool debugLoggingEnabled() { return debugFlag().load(); }

void setDebugLoggingEnabled(bool enabled) {
  debugFlag().store(enabled);
  applyFilterRules();
}

// While debug logging is off, every text becomes "<private>", so account names and similar values
// reach the logs only when it is on.
QString redact(const QString& text) { return debugLoggingEnabled() ? text : QStringLiteral("<private>"); }

QString formatLine(QtMsgType type, const char* category, const QString& message) {
  // Produces lines like "<UTC time with ms> warning Keychain: message".
  return QStringLiteral("%1 %2 %3: %4")
      .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), QString::fromLatin1(levelName(type)),
           QString::fromUtf8(category ? category : "default"), message);
}

void installSink(Sink sink) {
  applyFilterRules();
  // systemd sets JOURNAL_STREAM when a service's output goes to the journal, so Automatic picks
  // the journal there and stderr elsewhere.
  if (sink == Sink::Automatic) sink = std::getenv("JOURNAL_STREAM") ? Sink::Journal : Sink::Stderr;
  qInstallMessageHandler(sink == Sink::Journal ? journalHandler : stderrHandler);
}

}  // namespace parlwise::log
