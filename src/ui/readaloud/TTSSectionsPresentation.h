#pragma once
// What the read-aloud sections show, decided from the values their owner hands in: the
// playback row's buttons, the speed choices, the last synthesis' duration line and the voices.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "readaloud/playback/TTSPlayback.h"

namespace parlwise::ui {

struct PlaybackControlsInput {
  TTSPlayback::State state = TTSPlayback::State::idle;
  bool isSynthesizing = false;
  bool canSynthesize = false;
  bool hasCachedAudio = false;
  bool canCancelSynthesis = false;
};

struct PlaybackControls {
  bool playEnabled = false;
  QString middleTitle;    // "Pause" or "Resume"
  QString middleSymbol;
  bool middleEnabled = false;
  bool stopEnabled = false;
  QString synthesizeTitle;  // "Synthesize", "Regenerate" or "Synthesizing…"
  QString synthesizeSymbol;
  bool synthesizeShowsSpinner = false;
  bool synthesizeEnabled = false;
  bool operator==(const PlaybackControls&) const = default;
};

PlaybackControls presentPlaybackControls(const PlaybackControlsInput& input);

struct SpeedChoice {
  QString label;
  float rate;
};
const std::vector<SpeedChoice>& speedChoices();
// The index of the choice equal to `rate`, or -1 when it is none of them.
int speedChoiceIndex(float rate);

// "Duration: 12.3s", followed by " · Chars: 456" when a count is given.
QString durationLine(double seconds, std::optional<int> charCount);

struct VoiceChoice {
  QString rawValue;
  QString label;  // shown verbatim
};
const std::vector<VoiceChoice>& qwen3Voices();

// User-perceived characters, white space included.
int graphemeCount(const QString& text);

}  // namespace parlwise::ui
