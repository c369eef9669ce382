/*
 * Manages an XDG autostart desktop entry under the config home. registerItem writes a fresh entry
 * atomically with a quoted Exec line, unregisterItem deletes it, and isEnabled reads it back line
 * by line. Failures to create the folder, write the file or remove it all surface as
 * LoginItemError, with write failures converted from FileWriteError.
 */
#include "foundation/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "foundation/AtomicFile.h"
#include "foundation/Paths.h"

namespace parlwise::loginitem {

QString autostartFilePath() {
  return paths::configHome() + QStringLiteral("/autostart/app.parlwise.Parlwise.desktop");
}

bool isEnabled() {
  QFile file(autostartFilePath());
  // A missing or unreadable file counts as disabled. Any other file counts as enabled unless one
  // of the two disabling lines appears; lines are trimmed first, but the match is exact, so
  // "Hidden = true" with spaces does not disable it.
  if (!file.open(QIODevice::ReadOnly)) return false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// Example: the path a\b contains a reserved character, so it becomes "a\\b" inside quotes, and the
// key-file pass then doubles every backslash to give "a\\\\b". A path with no reserved character
// is left unquoted.
QString execValue(const QString& executable) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString value = executable;
  // Percent signs are doubled before the quoting check, so a literal % is not read as an Exec
  // field code.
  value.replace(QLatin1Char('%'), QStringLiteral("%%"));
  const bool needsQuotes = std::any_of(value.begin(), value.end(), [](QChar c) { return reserved.contains(c); });
  if (needsQuotes) {
    QString quoted;
    for (QChar c : value) {
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
        quoted += QLatin1Char('\\');
      quoted += c;
    }
    value = QLatin1Char('"') + quoted + QLatin1Char('"');
  }
  // The key file format itself escapes backslashes once more.
  value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  return value;
}

void registerItem(const QString& executable) {
  const QString path = autostartFilePath();
  // The folder is made first because the atomic write needs its parent to exist.
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    throw LoginItemError("cannot create the folder " + QFileInfo(path).absolutePath().toStdString());
  // The entry always carries X-GNOME-Autostart-enabled=true and no Hidden line, so isEnabled reads
  // true right after a successful register. Any existing entry is replaced.
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Parlwise\n"
                            "Exec=%1\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(execValue(executable));
  try {
    writeFileAtomically(path, entry.toUtf8());
  } catch (const FileWriteError& e) {
    throw LoginItemError(e.description().toStdString());
  }
}

void unregisterItem() {
  QFile file(autostartFilePath());
  // A missing file is not an error, so unregistering twice is harmless.
  if (!file.exists()) return;
  if (!file.remove()) throw LoginItemError(file.errorString().toStdString());
}

}  // namespace parlwise::loginitem
