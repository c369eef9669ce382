#pragma once
// Launch at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart).
#include <QString>
#include <stdexcept>

namespace parlwise::loginitem {

class LoginItemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QString autostartFilePath();
// True when the autostart entry exists and is not hidden or disabled.
bool isEnabled();
// Writes (or removes) the entry that starts `executable` at login; throws LoginItemError.
void registerItem(const QString& executable);
void unregisterItem();

// The Exec= value for a program path, quoted as desktop entries require.
QString execValue(const QString& executable);

}  // namespace parlwise::loginitem
