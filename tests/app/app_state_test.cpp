/*
 * Checks the application state object on its own: the values a fresh object starts with, which
 * change signals its setters emit, and the language lists returned for each engine name. Plain
 * setters notify only when their own property really changes. The list setters, record setters and
 * pending-notice setter notify on every write, even an unchanged empty one. languageOptions gives
 * 21 rows for apple_v2 and 45 for every other name tried, empty and unknown ones included, and
 * each list starts at ar and ends at vi.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/state/AppState.h"

using namespace parlwise;

TEST(AppState, StartsFromItsInitialValues) {
  AppState s;
  EXPECT_EQ(s.recordingState(), RecordingState::idle);
  EXPECT_FALSE(s.isHandsFree());
  EXPECT_TRUE(s.transcribedText().isEmpty());
  EXPECT_TRUE(s.streamingText().isEmpty());
  EXPECT_EQ(s.selectedLanguage(), "ja");
  EXPECT_FALSE(s.isModelLoaded());
  EXPECT_EQ(s.micPermission(), PermissionStatus::unknown);
  EXPECT_EQ(s.accessibilityPermission(), PermissionStatus::unknown);
  EXPECT_EQ(s.inputMonitoringPermission(), PermissionStatus::unknown);
  EXPECT_EQ(s.statusMessage(), "Initializing...");
  EXPECT_EQ(s.audioLevel(), 0.0f);
  EXPECT_FALSE(s.llmLoadError());
  EXPECT_FALSE(s.isPresetSwitching());
  EXPECT_FALSE(s.isInitialized());
  EXPECT_FALSE(s.legacyCacheFound());
  EXPECT_TRUE(s.legacyCacheModels().isEmpty());
  EXPECT_TRUE(s.legacyCacheEntries().isEmpty());
  EXPECT_FALSE(s.pendingMigrationNotice());
}

// Each spy watches one signal. The streaming-text spy shows that a status change reaches no other
// property.
TEST(AppState, NotifiesOnlyTheChangedPropertyAndOnlyOnRealChange) {
  AppState s;
  QSignalSpy status(&s, &AppState::statusMessageChanged), other(&s, &AppState::streamingTextChanged),
      lists(&s, &AppState::legacyCacheModelsChanged), error(&s, &AppState::llmLoadErrorChanged),
      entries(&s, &AppState::legacyCacheEntriesChanged), notice(&s, &AppState::pendingMigrationNoticeChanged);
  s.setStatusMessage("Initializing...");
  EXPECT_EQ(status.count(), 0);
  s.setStatusMessage("Ready");
  EXPECT_EQ(status.count(), 1);
  EXPECT_EQ(other.count(), 0);
  // For the optional error, the first "boom" notifies, the identical repeat does not, and clearing
  // to nullopt notifies again, giving 2 signals.
  s.setLlmLoadError(QString("boom"));
  s.setLlmLoadError(QString("boom"));
  s.setLlmLoadError(std::nullopt);
  EXPECT_EQ(error.count(), 2);
  s.setLegacyCacheModels({});
  s.setLegacyCacheModels({});
  EXPECT_EQ(lists.count(), 2);  // lists and records notify on every write
  s.setLegacyCacheEntries({});
  s.setLegacyCacheEntries({});
  EXPECT_EQ(entries.count(), 2);
  // Unlike the error, an unchanged nullopt notice still notifies on each write.
  s.setPendingMigrationNotice(std::nullopt);
  s.setPendingMigrationNotice(std::nullopt);
  EXPECT_EQ(notice.count(), 2);
}

TEST(AppState, LanguageOptionsPerEngine) {
  struct Case {
    const char* engine;
    int rows;
    const char* first;
    const char* last;
  };
  // Empty and unknown engine names get the full 45-row list instead of failing.
  for (const Case& c : {Case{"apple_v2", 21, "ar", "vi"}, Case{"qwen", 45, "ar", "vi"}, Case{"cohere", 45, "ar", "vi"},
                        Case{"qwen_coreml", 45, "ar", "vi"}, Case{"", 45, "ar", "vi"}, Case{"nonsense", 45, "ar", "vi"}}) {
    const auto rows = languageOptions(c.engine);
    ASSERT_EQ(rows.size(), c.rows) << c.engine;
    EXPECT_EQ(rows.front().code, c.first);
    EXPECT_EQ(rows.back().code, c.last);
  }
  // These pin single rows by index in the apple_v2 list and in the shared table, so a reordered
  // list fails here.
  const auto analyser = languageOptions("apple_v2");
  EXPECT_EQ(analyser[1].code, "zh");
  EXPECT_EQ(analyser[2].code, "da");
  EXPECT_EQ(analyser[19].code, "tr");
  EXPECT_EQ(languageTable()[11].name, "Filipino");
  EXPECT_EQ(languageTable()[33].name, QString::fromUtf8("Српски"));
}
