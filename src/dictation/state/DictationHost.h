#pragma once
// What a dictation needs of the application around it: the language to recognise, and where it
// reports the microphone's access and its one-line status. The application state implements it,
// so the dictation depends on this interface and not on the shell.
#include <QString>

#include "dictation/state/DictationState.h"

namespace parlwise {

enum class PermissionStatus { unknown, granted, denied };

class DictationHost {
 public:
  virtual ~DictationHost() = default;
  // The state the dictation writes while it runs.
  virtual DictationState& dictation() = 0;
  virtual QString selectedLanguage() const = 0;
  virtual void setMicPermission(PermissionStatus status) = 0;
  virtual void setStatusMessage(const QString& message) = 0;
};

}  // namespace parlwise
