#pragma once
// What a preset switch reports to the application around it. The application state implements
// it, so the switching depends on this interface and not on the shell.
#include <QString>

#include <optional>

namespace parlwise {

class PresetSwitchHost {
 public:
  virtual ~PresetSwitchHost() = default;
  virtual bool isPresetSwitching() const = 0;
  virtual void setIsPresetSwitching(bool switching) = 0;
  virtual void setIsModelLoaded(bool loaded) = 0;
  virtual void setLlmLoadError(const std::optional<QString>& error) = 0;
  virtual void setStatusMessage(const QString& message) = 0;
};

}  // namespace parlwise
