/*
 * Plays the start and stop cues of a recording when sound feedback is on, keeping one prepared
 * sound effect for each cue. Each play first finds the output the user hears now by asking the
 * audio server for its default sink. The cached effect is reused only when both the sound name and
 * that device id still match; otherwise it is rebuilt from the bundled resource on the new device.
 */
#include "dictation/RecordingSoundPlayer.h"

#include "foundation/SettingsManager.h"
#include "platform/pulse/PulseSource.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace parlwise {

namespace {

// Where the user listens now. A sound effect left to itself takes the first output there is,
// and the toolkit's own default does not follow the server's later changes: ask the server.
QAudioDevice currentOutput() {
  // With no sink name from the server, or no toolkit output whose id equals it, the toolkit's own
  // default output is used below.
  if (const auto sink = pulse::defaultSinkName()) {
    for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
      if (device.id() == QByteArray::fromStdString(*sink)) return device;
    }
  }
  return QMediaDevices::defaultAudioOutput();
}

}  // namespace

RecordingSoundPlayer::RecordingSoundPlayer(SettingsManager& settings) : settingsManager_(settings) {}

RecordingSoundPlayer::~RecordingSoundPlayer() = default;

std::optional<QString> RecordingSoundPlayer::soundSource(const QString& name) {
  // Rejecting any slash keeps the name a single file inside the sounds folder. An empty name gives
  // none.
  if (name.isEmpty() || name.contains(u'/')) return std::nullopt;
  const QString path = QStringLiteral(":/sounds/") + name + QStringLiteral(".wav");
  if (!QFile::exists(path)) return std::nullopt;
  // For example "tink" becomes ":/sounds/tink.wav" and then "qrc:/sounds/tink.wav", the URL form
  // that reaches the same resource.
  return QStringLiteral("qrc") + path;
}

void RecordingSoundPlayer::playStartSound() {
  if (!settingsManager_.playSoundFeedback()) return;
  play(settingsManager_.startSoundName(), cachedStartSound_);
}

void RecordingSoundPlayer::playStopSound() {
  if (!settingsManager_.playSoundFeedback()) return;
  play(settingsManager_.stopSoundName(), cachedStopSound_);
}

void RecordingSoundPlayer::play(const QString& name, std::optional<Cached>& cache) {
  // An empty name plays nothing and leaves the cache as it was.
  if (name.isEmpty()) return;
  const QAudioDevice output = currentOutput();
  if (!cache || cache->name != name || cache->deviceId != output.id()) {
    // The old effect is dropped before rebuilding, so a name that no longer resolves leaves the
    // cache empty and nothing plays.
    cache.reset();
    if (const auto source = soundSource(name)) {
      auto sound = std::make_unique<QSoundEffect>(output);
      sound->setSource(QUrl(*source));
      cache = Cached{name, output.id(), std::move(sound)};
    }
  }
  // A sound still loading plays as soon as it is ready.
  if (cache) cache->sound->play();
}

std::optional<QString> RecordingSoundPlayer::cachedStartSoundName() const {
  return cachedStartSound_ ? std::optional(cachedStartSound_->name) : std::nullopt;
}

std::optional<QString> RecordingSoundPlayer::cachedStopSoundName() const {
  return cachedStopSound_ ? std::optional(cachedStopSound_->name) : std::nullopt;
}

const QSoundEffect* RecordingSoundPlayer::cachedStartSound() const {
  return cachedStartSound_ ? cachedStartSound_->sound.get() : nullptr;
}

}  // namespace parlwise
