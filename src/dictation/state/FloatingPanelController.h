#pragma once
// The recording overlay and the toast panel, as the dictation pipeline drives them. The
// windowed implementation lives in the shell; this interface lets the pipeline depend on it
// without depending on the shell.
#include <QString>

#include "foundation/Modes.h"

namespace parlwise {

class FloatingPanelController {
 public:
  virtual ~FloatingPanelController() = default;
  // Shows the overlay (nothing for `hidden`); a visible overlay is only brought to the front.
  virtual void show(FloatingBarMode mode) = 0;
  // Fades the overlay out and orders it out unless it is shown again meanwhile.
  virtual void hide() = 0;
  // Closes the overlay at once, without the fade.
  virtual void hideImmediately() = 0;
  // A toast independent of the overlay; without spinner it dismisses itself after 1.5 s.
  virtual void showToast(const QString& text, bool showSpinner) = 0;
  virtual void dismissToast() = 0;
  virtual bool isShowing() const = 0;
};

}  // namespace parlwise
