/*
 * Maps playback and synthesis state to the playback row's titles, symbols and enabled flags. It
 * holds the fixed speed and voice tables and formats the duration line and grapheme counts. Each
 * function is stateless; the tables are built once as function-local statics.
 */
#include "ui/readaloud/TTSSectionsPresentation.h"

#include <QCoreApplication>
#include <QTextBoundaryFinder>

namespace parlwise::ui {

namespace {
QString tr(const char* text) { return QCoreApplication::translate("TTSSections", text); }
}  // namespace

PlaybackControls presentPlaybackControls(const PlaybackControlsInput& in) {
  using State = TTSPlayback::State;
  PlaybackControls out;
  // Play needs matching cached audio, idle playback and no synthesis.
  out.playEnabled = in.hasCachedAudio && in.state == State::idle && !in.isSynthesizing;
  const bool paused = in.state == State::paused;
  out.middleTitle = paused ? tr("Resume") : tr("Pause");
  out.middleSymbol = paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill");
  out.middleEnabled = in.state != State::idle;
  out.stopEnabled = in.state != State::idle;
  // Example: paused, not synthesizing, with cached audio gives Play off, Resume on, Stop on, and
  // Regenerate off because playback is not idle.
  if (in.isSynthesizing) {
    out.synthesizeTitle = tr("Synthesizing…");
    out.synthesizeShowsSpinner = true;
    // While synthesizing, the button acts as cancel, so the input decides whether it is enabled.
    out.synthesizeEnabled = in.canCancelSynthesis;
  } else {
    out.synthesizeTitle = in.hasCachedAudio ? tr("Regenerate") : tr("Synthesize");
    out.synthesizeSymbol = in.hasCachedAudio ? QStringLiteral("arrow.clockwise") : QStringLiteral("waveform");
    out.synthesizeEnabled = in.canSynthesize && in.state == State::idle;
  }
  return out;
}

const std::vector<SpeedChoice>& speedChoices() {
  static const std::vector<SpeedChoice> choices = {{QStringLiteral("0.75×"), 0.75f},
                                                   {QStringLiteral("1.0×"), 1.0f},
                                                   {QStringLiteral("1.25×"), 1.25f},
                                                   {QStringLiteral("1.5×"), 1.5f},
                                                   {QStringLiteral("2.0×"), 2.0f}};
  return choices;
}

int speedChoiceIndex(float rate) {
  const auto& choices = speedChoices();
  for (size_t i = 0; i < choices.size(); ++i) {
    // Exact float match, so a rate such as 1.1 that is not in the table gives -1.
    if (choices[i].rate == rate) return int(i);
  }
  return -1;
}

QString durationLine(double seconds, std::optional<int> charCount) {
  // Rounds to one decimal: 12.34 seconds and 120 characters give "Duration: 12.3s · Chars: 120",
  // and without a count just "Duration: 12.3s".
  QString line = tr("Duration: ") + QString::asprintf("%.1f", seconds) + QStringLiteral("s");
  if (charCount) line += tr(" · Chars: ") + QString::number(*charCount);
  return line;
}

const std::vector<VoiceChoice>& qwen3Voices() {
  static const std::vector<VoiceChoice> voices = {
      {QStringLiteral("serena"), QStringLiteral("Serena (♀)")},   {QStringLiteral("vivian"), QStringLiteral("Vivian (♀)")},
      {QStringLiteral("sohee"), QStringLiteral("Sohee (♀)")},     {QStringLiteral("ono_anna"), QStringLiteral("Ono Anna (♀)")},
      {QStringLiteral("ryan"), QStringLiteral("Ryan (♂)")},       {QStringLiteral("aiden"), QStringLiteral("Aiden (♂)")},
      {QStringLiteral("eric"), QStringLiteral("Eric (♂)")},       {QStringLiteral("dylan"), QStringLiteral("Dylan (♂)")},
      {QStringLiteral("uncle_fu"), QStringLiteral("Uncle Fu (♂)")}};
  return voices;
}

int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // Each step to the next grapheme boundary counts one character; "ab" steps to 1 and then 2,
  // giving 2.
  int count = 0;
  while (finder.toNextBoundary() >= 0) ++count;
  // Empty text gives 0 whatever the finder reports.
  return text.isEmpty() ? 0 : count;
}

}  // namespace parlwise::ui
