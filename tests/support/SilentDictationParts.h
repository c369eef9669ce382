#pragma once
// The parts of a dictation a test does without: an overlay nobody sees and no language model.
#include "dictation/state/FloatingPanelController.h"
#include "refinement/UnavailableRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

namespace parlwise::test {

class NoPanel : public FloatingPanelController {
 public:
  void show(FloatingBarMode) override {}
  void hide() override {}
  void hideImmediately() override {}
  void showToast(const QString&, bool) override {}
  void dismissToast() override {}
  bool isShowing() const override { return false; }
};

class NoRefinement : public UnavailableRefinementProvider, public UserActivityReceiver {
 public:
  void markUserActive() override {}
  void markUserInactive() override {}
};

}  // namespace parlwise::test
