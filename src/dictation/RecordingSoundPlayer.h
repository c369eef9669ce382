#pragma once
// The short sounds at the start and the end of a recording.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QSoundEffect;

namespace parlwise {

class SettingsManager;

class RecordingSoundPlayer {
 public:
  explicit RecordingSoundPlayer(SettingsManager& settings);
  ~RecordingSoundPlayer();

  void playStartSound();
  void playStopSound();

  // The sound file a name stands for; none for a name we don't ship.
  static std::optional<QString> soundSource(const QString& name);

  // For tests: the name the cache holds, none when empty.
  std::optional<QString> cachedStartSoundName() const;
  std::optional<QString> cachedStopSoundName() const;
  const QSoundEffect* cachedStartSound() const;

 private:
  struct Cached {
    QString name;
    // The output it was made for: a sound keeps the device it was created on.
    QByteArray deviceId;
    std::unique_ptr<QSoundEffect> sound;
  };
  void play(const QString& name, std::optional<Cached>& cache);

  std::optional<Cached> cachedStartSound_;
  std::optional<Cached> cachedStopSound_;
  SettingsManager& settingsManager_;
};

}  // namespace parlwise
