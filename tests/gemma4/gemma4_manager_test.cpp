// The session manager's staged load over a tiny resource folder: stage texts and fractions in
// order, the text-only mode, failures with the component's text, and an unload that wins over
// a load still under way.
#include <gtest/gtest.h>

#include <optional>

#include <QFile>

#include "LogCapture.h"
#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4Session.h"
#include "gemma4/Gemma4SessionManager.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;
using Kind = Gemma4SessionManager::Kind;

// Every published state with the fraction standing when it was published.
struct Recorder {
  std::vector<std::pair<QString, double>> stages;
  int stateSignals = 0, sessionSignals = 0;
  explicit Recorder(Gemma4SessionManager& m) {
    QObject::connect(&m, &Gemma4SessionManager::stateChanged, [&] {
      ++stateSignals;
      if (m.stateKind() == Kind::loading) stages.push_back({m.stateText(), -1});
    });
    QObject::connect(&m, &Gemma4SessionManager::loadProgressFractionChanged, [&] {
      if (!stages.empty() && m.stateKind() == Kind::loading) stages.back().second = m.loadProgressFraction();
    });
    QObject::connect(&m, &Gemma4SessionManager::sessionChanged, [&] { ++sessionSignals; });
  }
};

TEST(Gemma4SessionManager, LoadsInStagesAndRunsTextOnlyWithoutTheEncoder) {
  t::TinyResources r;
  r.writeAll(512, false);
  Gemma4SessionManager manager{Gemma4ResourceLocator(r.base())};
  EXPECT_EQ(manager.stateKind(), Kind::unloaded);
  Recorder rec(manager);
  test::LogCapture log;
  test::await(manager.load());
  const std::vector<std::pair<QString, double>> expected = {{"Validating resources...", -1},  // the fraction was 0 already
                                                            {"Loading config & manifest...", 0.05},
                                                            {"Mapping 7 GB embeddings...", 0.15},
                                                            {"Loading tokenizer...", 0.3},
                                                            {"Preparing per-layer projection...", 0.45},
                                                            {"Compiling CoreML LM decoder...", 0.55},
                                                            {"Allocating KV cache...", 0.92}};
  EXPECT_EQ(rec.stages, expected);
  ASSERT_EQ(manager.stateKind(), Kind::loaded) << manager.stateText().toStdString();
  EXPECT_EQ(manager.loadProgressFraction(), 1.0);
  ASSERT_TRUE(manager.session());
  EXPECT_FALSE(manager.session()->hasAudioPipeline());
  EXPECT_EQ(log.count("Gemma4 audio encoder not found; text-only mode"), 1);
  EXPECT_EQ(log.count("Gemma4Config loaded: vocab=262144 hidden=8 layers=2"), 1);
  EXPECT_EQ(log.count("Gemma4 session ready"), 1);
  EXPECT_FALSE(manager.session()->generate(std::nullopt, QStringLiteral("ab"), 4).tokens.empty());

  const int signalsBefore = rec.stateSignals;
  test::await(manager.load());
  EXPECT_EQ(rec.stateSignals, signalsBefore) << "a load while loaded changes nothing";

  manager.unload();
  EXPECT_EQ(manager.stateKind(), Kind::unloaded);
  EXPECT_FALSE(manager.session());
  EXPECT_EQ(manager.loadProgressFraction(), 0.0);
  const int afterUnload = rec.stateSignals;
  manager.unload();
  EXPECT_EQ(rec.stateSignals, afterUnload) << "unloading again does not notify";
  EXPECT_EQ(log.count("Gemma4 session unloaded"), 2);
}

TEST(Gemma4SessionManager, BuildsTheAudioPipelineWhenTheEncoderIsThere) {
  t::TinyResources r;
  r.writeAll(512, true);
  Gemma4SessionManager manager{Gemma4ResourceLocator(r.base())};
  Recorder rec(manager);
  test::LogCapture log;
  test::await(manager.load());
  ASSERT_EQ(manager.stateKind(), Kind::loaded) << manager.stateText().toStdString();
  EXPECT_EQ(rec.stages.back(), (std::pair<QString, double>{"Compiling CoreML audio encoder...", 0.95}));
  EXPECT_TRUE(manager.session()->hasAudioPipeline());
  EXPECT_EQ(log.count("Gemma4 audio pipeline ready"), 1);
}

TEST(Gemma4SessionManager, AFailedStageEndsTheLoadWithItsTextAndALoadStartsAgain) {
  t::TinyResources r;
  r.writeAll(512, false);
  QFile::remove(r.tokenizer() + "/tokenizer.json");
  Gemma4SessionManager manager{Gemma4ResourceLocator(r.base())};
  test::LogCapture log;
  test::await(manager.load());
  EXPECT_EQ(manager.stateKind(), Kind::failed);
  const QString text = "Gemma4ResourceLocator: missing files in " + r.base() + ": tokenizer.json";
  EXPECT_EQ(manager.stateText(), text);
  EXPECT_EQ(manager.loadProgressFraction(), 0.0);
  EXPECT_FALSE(manager.session());
  EXPECT_EQ(log.count("Gemma4 load failed: " + text), 1);

  // A broken table fails later, at its own stage, with the store's text.
  t::writeTokenizerFolder(r.tokenizer());
  QFile(r.embeddings() + "/embed_tokens.bin").resize(10);
  Recorder rec(manager);
  test::await(manager.load());
  ASSERT_FALSE(rec.stages.empty());
  EXPECT_EQ(rec.stages.front().first, "Validating resources...");
  EXPECT_EQ(manager.stateKind(), Kind::failed);
  EXPECT_EQ(manager.stateText(), QStringLiteral("Gemma4EmbeddingStore: embed_tokens size mismatch \u2014 expected 4194304 bytes, got 10"));
}

// An unload while the tokenizer loads takes effect and stays: the load that resumes afterwards
// sees that it was dropped and publishes nothing more.
TEST(Gemma4SessionManager, AnUnloadDuringTheLoadIsNotUndoneWhenTheLoadResumes) {
  t::TinyResources r;
  r.writeAll(512, false);
  Gemma4SessionManager manager{Gemma4ResourceLocator(r.base())};
  Recorder rec(manager);
  std::optional<size_t> stagesAtUnload;
  QObject::connect(&manager, &Gemma4SessionManager::stateChanged, [&] {
    // From the event loop, while a stage's work runs on the worker (a worker that is done before
    // the stage awaits it lets the next stage begin first).
    if (manager.stateKind() == Kind::loading && manager.stateText() == "Loading tokenizer...")
      QMetaObject::invokeMethod(&manager, [&] {
        stagesAtUnload = rec.stages.size();
        manager.unload();
      }, Qt::QueuedConnection);
  });
  test::await(manager.load());
  EXPECT_EQ(manager.stateKind(), Kind::unloaded);
  EXPECT_FALSE(manager.session());
  EXPECT_EQ(manager.loadProgressFraction(), 0.0);
  ASSERT_TRUE(stagesAtUnload);
  EXPECT_EQ(rec.stages.size(), *stagesAtUnload) << "a stage began after the unload";
  // The next load starts from the beginning and succeeds.
  QObject::disconnect(&manager, &Gemma4SessionManager::stateChanged, nullptr, nullptr);
  test::await(manager.load());
  EXPECT_EQ(manager.stateKind(), Kind::loaded);
}

}  // namespace
}  // namespace parlwise::gemma4
