#pragma once
// What the language-model service hears of the user's dictation activity: active when a
// recording starts (reload an idle-unloaded model), inactive when dictation returns to idle.
namespace parlwise {

class UserActivityReceiver {
 public:
  virtual ~UserActivityReceiver() = default;
  virtual void markUserActive() = 0;
  virtual void markUserInactive() = 0;
};

}  // namespace parlwise
