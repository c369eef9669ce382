// Unloading the speech-recognition service's engines.
#include <gtest/gtest.h>

#include "asr/ASRBenchmarkService.h"

using namespace parlwise;

namespace {

// A minimal engine: transcribe yields an empty string, and unload only counts, so the test sees
// whether the service reached it.
class CountingEngine : public TranscriptionEngine {
 public:
  QCoro::Task<QString> transcribe(std::vector<float>, QString) override { co_return QString(); }
  void unload() override { ++unloads; }
  int unloads = 0;
};

}  // namespace

// The engine is installed as active under the row's ASREngine value. An unload naming another
// engine leaves both the engine and the active value untouched. For example, qwenCoreML with
// unloadQwen gives no unload and no notification, while unloadAll reaches the engine whatever its
// kind.
TEST(ASRBenchmarkServiceUnload, UnloadsOnlyTheEngineItNames) {
  enum class Call { qwen, cohere, all };
  const struct {
    ASREngine active;
    Call call;
    bool unloaded;
  } cases[] = {
      {ASREngine::qwen, Call::qwen, true},     {ASREngine::qwen, Call::cohere, false},
      {ASREngine::cohere, Call::cohere, true}, {ASREngine::cohere, Call::qwen, false},
      {ASREngine::qwenCoreML, Call::qwen, false}, {ASREngine::qwenCoreML, Call::all, true},
  };
  for (const auto& c : cases) {
    ASRBenchmarkService service;
    auto engine = std::make_shared<CountingEngine>();
    service.setActiveEngine(c.active, engine);
    int notifications = 0;
    QObject::connect(&service, &ASRBenchmarkService::activeEngineChanged, [&] { ++notifications; });
    switch (c.call) {
      case Call::qwen: service.unloadQwen(); break;
      case Call::cohere: service.unloadCohere(); break;
      case Call::all: service.unloadAll(); break;
    }
    EXPECT_EQ(engine->unloads, c.unloaded ? 1 : 0);
    EXPECT_EQ(service.activeEngine(), c.unloaded ? std::nullopt : std::optional(c.active));
    EXPECT_EQ(notifications, c.unloaded ? 1 : 0);
  }
}

// With no active engine, unloadAll has nothing to clear and emits no change.
TEST(ASRBenchmarkServiceUnload, UnloadAllWithNothingLoadedDoesNotNotify) {
  ASRBenchmarkService service;
  int notifications = 0;
  QObject::connect(&service, &ASRBenchmarkService::activeEngineChanged, [&] { ++notifications; });
  service.unloadAll();
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(service.activeEngine());
}
