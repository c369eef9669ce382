#pragma once
// One dictation through the real application with an own speech engine whose crafted model a
// loopback hub serves: settings select the engine and model, the start-up load fetches it, the
// held key's recording of the first spoken sentence is pasted into the paste target.
// Include after DesktopDriving.h.
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <optional>

#include "ReferenceScripts.h"
#include "SpeechFixtures.h"
#include "TestSupport.h"

namespace parlwise::test {

// A crafted tiny Qwen3-ASR checkpoint in `folder` whose greedy decoding is `sentence`, on the real
// Qwen3 vocabulary derived from the tokenizer package by the tokenizer tests' own step. Returns
// the empty string (with the step's output in `failure`) when a step fails.
inline QString craftQwen3ASRCheckpoint(const QString& folder, const QString& sentence, QByteArray* failure) {
  const QString tokenizer = qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE");
  if (!QFile::exists(tokenizer + "/package.json")) {
    *failure = "the Qwen3 tokenizer package is missing";
    return {};
  }
  QDir().mkpath(folder);
  const QString vocabulary = folder + "/vocabulary", checkpoint = folder + "/crafted";
  if (runCommand("/usr/bin/python3",
                 {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py", tokenizer, vocabulary},
                 failure, 120000) != 0)
    return {};
  runReference("make_qwen3_asr_checkpoint.py", {"--out", checkpoint, "--seed", "7", "--n-window-infer", "200", "--bits",
                                                "4", "--crafted", "--tokenizer-dir", vocabulary, "--sentence", sentence});
  return checkpoint;
}

struct CraftedDictation {
  bool loaded = false;
  std::optional<QString> pasted;
  QByteArray appOutput;
  bool stillRunning = false;  // after the dictation
};

// `extraEnv` holds the hub address and the cache folder variable; `loadedLine` is the log line
// that says the model is ready. `recording` is the WAV spoken while the key is held (the first
// spoken sentence when empty); `refinementModel`, when given, turns text formatting on with it,
// and the dictation waits for its load unless `awaitRefinementLoad` is false (a model that loads
// on first use); `pasteWait` is how long the paste may take.
inline CraftedDictation dictateWithCraftedModel(TemporaryHome& home, const QString& engineID, const QString& repo,
                                                const QProcessEnvironment& extraEnv, const QByteArray& loadedLine,
                                                const QString& recording = {}, const QString& refinementModel = {},
                                                bool awaitRefinementLoad = true,
                                                std::chrono::milliseconds pasteWait = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  CraftedDictation run;
  QDir().mkpath(home.configHome() + "/Parlwise");
  QFile defaults(home.configHome() + "/Parlwise/defaults.json");
  if (!defaults.open(QIODevice::WriteOnly)) return run;
  const QString refinement = refinementModel.isEmpty()
                                 ? QStringLiteral(R"("useLLMRefinement": false)")
                                 : QStringLiteral(R"("useLLMRefinement": true, "llmRemoveFillers": false, "selectedLLMModelID": "%1")")
                                       .arg(refinementModel);
  defaults.write(QStringLiteral(R"({"hasLaunchedBefore": true, "onboardingCompleted": true, "selectedLanguage": "en",
                                    "selectedASREngine": "%1", "selectedASRModelName": "%2", %3})")
                     .arg(engineID, repo, refinement)
                     .toUtf8());
  defaults.close();
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LANG", "en_US.UTF-8");
  env.remove("LC_ALL");
  env.remove("LC_MESSAGES");
  env.insert(extraEnv);

  Child app(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", env);
  run.loaded = waitUntil([&] { return app.output.contains(loadedLine); }, 120s);
  // The language model converts and loads beside the speech model; a dictation before it is ready
  // is pasted unrefined, which is right for the user but not what these tests look at.
  if (run.loaded && !refinementModel.isEmpty() && awaitRefinementLoad) {
    const QByteArray id = refinementModel.toUtf8();
    waitUntil([&] { return app.output.contains("Model loaded: " + id) || app.output.contains("Failed to load model " + id); },
              300s);
  }
  if (run.loaded) {
    waitUntil([] { return false; }, 500ms);
    Child field(PARLWISE_PASTE_TARGET, QProcessEnvironment::systemEnvironment());
    if (waitUntil([&] { return field.output.contains("READY"); }, 10s)) {
      sendKey(XK_F5, true);
      waitUntil([] { return false; }, 500ms);
      const bool played = playIntoMicrophone(recording.isEmpty() ? spokenSentences().front().wav : recording);
      waitUntil([] { return false; }, 300ms);
      sendKey(XK_F5, false);
      if (played) run.pasted = waitForFieldText(field.output, pasteWait);
    }
  }
  run.stillRunning = app.process.state() == QProcess::Running;
  run.appOutput = app.output;
  return run;
}

}  // namespace parlwise::test
