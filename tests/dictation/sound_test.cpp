/*
 * Checks how RecordingSoundPlayer finds and caches its sounds. soundSource accepts each listed
 * settings name and rejects empty, wrong-case, unknown and path-like names. While feedback is on,
 * the player keeps the last loaded start and stop sounds and reuses each while its name is
 * unchanged. The last test plays through the sound server when it is present.
 */
#include <gtest/gtest.h>

#include "DictationFixture.h"
#include "dictation/RecordingSoundPlayer.h"

#include <QSoundEffect>

using namespace parlwise;

TEST(RecordingSounds, EverySettingsNameHasASound) {
  for (const char* name : {"Basso", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Pop", "Purr",
                           "Sosumi", "Submarine", "Tink"}) {
    EXPECT_TRUE(RecordingSoundPlayer::soundSource(name)) << name;
  }
  for (const char* name : {"", "purr", "Nope", "../Purr"}) EXPECT_FALSE(RecordingSoundPlayer::soundSource(name)) << name;
}

TEST(RecordingSounds, TheCacheFollowsTheSettings) {
  test::DictationFixture fx;
  SettingsManager& settings = *fx.settings;
  RecordingSoundPlayer player(settings);

  settings.setPlaySoundFeedback(false);
  player.playStartSound();
  player.playStopSound();
  // With feedback off nothing is loaded.
  EXPECT_FALSE(player.cachedStartSoundName());
  EXPECT_FALSE(player.cachedStopSoundName());

  settings.setPlaySoundFeedback(true);
  settings.setStartSoundName("Purr");
  settings.setStopSoundName("Tink");
  player.playStartSound();
  player.playStopSound();
  EXPECT_EQ(player.cachedStartSoundName(), QString("Purr"));
  EXPECT_EQ(player.cachedStopSoundName(), QString("Tink"));
  const QSoundEffect* purr = player.cachedStartSound();
  player.playStartSound();
  EXPECT_EQ(player.cachedStartSound(), purr) << "the same name reuses the loaded sound";

  settings.setStartSoundName("");
  player.playStartSound();
  // An empty name plays nothing but leaves the previous sound cached.
  EXPECT_EQ(player.cachedStartSoundName(), QString("Purr")) << "an empty name plays nothing and keeps the cache";

  settings.setStartSoundName("Glass");
  player.playStartSound();
  EXPECT_EQ(player.cachedStartSoundName(), QString("Glass"));

  settings.setStartSoundName("NoSuchSound");
  player.playStartSound();
  // An unknown name clears the cache.
  EXPECT_FALSE(player.cachedStartSoundName());
}

TEST(RecordingSounds, TheStartSoundPlaysOnTheSoundServer) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the sound server";
  test::DictationFixture fx;
  fx.settings->setPlaySoundFeedback(true);
  fx.settings->setStartSoundName("Hero");
  RecordingSoundPlayer player(*fx.settings);
  player.playStartSound();
  const QSoundEffect* sound = player.cachedStartSound();
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->isPlaying());
  bool finished = false;
  QObject::connect(sound, &QSoundEffect::playingChanged, [&] { finished = !sound->isPlaying(); });
  // It plays to its end through the sound server.
  EXPECT_TRUE(test::waitUntil([&] { return finished || sound->status() == QSoundEffect::Error; }));
  // Ready rather than Error shows that the sound loaded and played to its end.
  EXPECT_EQ(sound->status(), QSoundEffect::Ready);
}
