#pragma once
// Whether a dictation is under way, which the selection read-aloud must not talk over. The
// dictation's state implements it, so read aloud depends on this interface and not on the dictation.
namespace parlwise {

class DictationActivity {
 public:
  virtual ~DictationActivity() = default;
  // Recording or transcribing.
  virtual bool isDictating() const = 0;
};

}  // namespace parlwise
