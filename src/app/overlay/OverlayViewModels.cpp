/*
 * Adapts AppState for the overlay's QML: the phase, text and level are read straight from
 * AppState, and its signals are relayed, while the mode and the toast's fields are held here.
 */
#include "app/overlay/OverlayViewModels.h"

#include "app/state/AppState.h"

namespace parlwise {

FloatingPanelViewModel::FloatingPanelViewModel(const AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState) {
  connect(&appState_, &AppState::recordingStateChanged, this, &FloatingPanelViewModel::phaseChanged);
  connect(&appState_, &AppState::streamingTextChanged, this, &FloatingPanelViewModel::streamingTextChanged);
  connect(&appState_, &AppState::audioLevelChanged, this, &FloatingPanelViewModel::audioLevelChanged);
}

int FloatingPanelViewModel::phase() const {
  switch (appState_.recordingState()) {
    case RecordingState::idle: return 0;
    case RecordingState::recording: return 1;
    case RecordingState::transcribing: return 2;
  }
  // Reached only for a value outside the enum, which then reads as idle.
  return 0;
}

QString FloatingPanelViewModel::streamingText() const { return appState_.streamingText(); }

qreal FloatingPanelViewModel::audioLevel() const { return appState_.audioLevel(); }

void FloatingPanelViewModel::present(const QString& mode) {
  // Even when the new mode equals the current one, modeChanged fires twice, once for the empty
  // string and once for the mode.
  mode_.clear();
  emit modeChanged();
  mode_ = mode;
  emit modeChanged();
}

void ToastViewModel::set(const QString& text, bool showSpinner, qreal labelWidth) {
  text_ = text;
  showSpinner_ = showSpinner;
  labelWidth_ = labelWidth;
  // One signal covers all three fields, so QML sees them change together.
  emit changed();
}

}  // namespace parlwise
