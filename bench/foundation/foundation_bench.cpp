// The key-event hot path asks for modifier codes on every key; settings write the whole
// defaults file on every assignment.
#include <benchmark/benchmark.h>


#include "TestSupport.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/HotkeyConfig.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"

using namespace parlwise;

// Walks code through 0..127 in steps of 7; since 7 and 128 share no factor, each code in that
// range is visited once per 128 iterations (0, 7, …, 126, then 133 & 127 = 5).
static void BM_IsModifierKeyCode(benchmark::State& state) {
  uint16_t code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HotkeyConfig::isModifierKeyCode(code));
    code = static_cast<uint16_t>((code + 7) & 0x7F);
  }
}
BENCHMARK(BM_IsModifierKeyCode);

// Uses the same 0..127 walk as above, but times the name lookup.
static void BM_KeyName(benchmark::State& state) {
  uint16_t code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HotkeyConfig::keyName(code));
    code = static_cast<uint16_t>((code + 7) & 0x7F);
  }
}
BENCHMARK(BM_KeyName);

// One assignment = one atomic rewrite of the defaults file, here with a realistic number of keys.
static void BM_SettingAssignment(benchmark::State& state) {
  test::TemporaryHome home;
  UserDefaultsStore store(home.configHome() + "/Parlwise/defaults.json");
  AnalyticsClient client;
  ManualClock clock;
  AnalyticsService analytics(client, store, clock);
  SettingsManager settings(store, analytics);
  // Alternating true and false means no two consecutive assignments store the same value.
  bool value = false;
  for (auto _ : state) {
    settings.setShowFloatingBar(value);
    value = !value;
  }
}
BENCHMARK(BM_SettingAssignment)->Unit(benchmark::kMicrosecond);

static void BM_SettingsStartup(benchmark::State& state) {
  test::TemporaryHome home;
  const QString path = home.configHome() + "/Parlwise/defaults.json";
  AnalyticsClient client;
  ManualClock clock;
  {
    // The scoped first construction runs once, before any timing, so the loop measures later
    // startups against whatever that construction left at path.
    UserDefaultsStore store(path);
    AnalyticsService analytics(client, store, clock);
    SettingsManager first(store, analytics);
  }
  // Each iteration builds the store, analytics and settings anew from the file, then reads the
  // hotkey config.
  for (auto _ : state) {
    UserDefaultsStore store(path);
    AnalyticsService analytics(client, store, clock);
    SettingsManager settings(store, analytics);
    benchmark::DoNotOptimize(settings.hotkeyConfig());
  }
}
BENCHMARK(BM_SettingsStartup)->Unit(benchmark::kMicrosecond);
