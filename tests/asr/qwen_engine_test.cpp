// The Qwen3-ASR engine's own rules: loading and its observable state, transcription on a
// worker with the context text, and the byte-level repair of the result. The model code sits
// behind the engine's backend seam here; the pipeline's own tests cover the network.
#include <QCoro/QCoroTimer>
#include <QThread>
#include <atomic>
#include <map>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/QwenASREngine.h"
#include "diagnostics/TestLanguages.h"
#include "refinement/RefinementPrompts.h"

using namespace parlwise;

namespace {

// A recognizer that returns its fixed text for any audio while recording the context it was given
// and whether it ran on the application's main thread.
class ScriptedRecognizer : public QwenRecognizer {
 public:
  explicit ScriptedRecognizer(QString text) : text_(std::move(text)) {}
  QString transcribe(const std::vector<float>&, const QString&, const QString& context) const override {
    // The test polls lastContext from the main thread; a non-empty value is its sign that a
    // transcription has begun.
    lastContext = context;
    onMainThread = QThread::currentThread() == qApp->thread();
    while (hold) QThread::msleep(2);
    return text_;
  }
  mutable QString lastContext;
  // Starts true so that a recognizer that was never called fails the check that it ran off the
  // main thread.
  mutable bool onMainThread = true;
  mutable std::atomic<bool> hold{false};

 private:
  QString text_;
};

struct Backend {
  // Recognizers by repository ID; an ID missing from the map fails to load.
  std::map<QString, std::shared_ptr<ScriptedRecognizer>> models;
  QStringList loads;

  QwenASRBackend make() {
    QwenASRBackend b;
    // The load reports one progress message at 0.5, waits a millisecond so it finishes
    // asynchronously, then returns the mapped recognizer or throws a missing-weights message that
    // the tests compare verbatim.
    b.load = [this](QString repoID, QwenASRBackend::Progress progress)
        -> QCoro::Task<std::shared_ptr<const QwenRecognizer>> {
      loads << repoID;
      progress("Loading weights...", 0.5);
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
      co_await std::move(pause);
      const auto it = models.find(repoID);
      if (it == models.end()) throw std::runtime_error("No safetensors files found in: /nowhere");
      co_return it->second;
    };
    return b;
  }
};

// Runs one transcription of two samples to completion; any exception from the engine reaches the
// caller.
QString transcribe(QwenASREngine& engine, const QString& language = "en") {
  return test::await(engine.transcribe(std::vector<float>{0.0f, 0.1f}, language));
}

// For a transcription the test must leave running: text and done are written through references,
// so both must outlive the task, and done is set only when a value comes back.
QCoro::Task<> transcribeInto(QwenASREngine& engine, QString& text, bool& done) {
  std::vector<float> samples(1, 0.5f);  // no braced list: g++ 12 cannot keep one across co_await
  text = co_await engine.transcribe(std::move(samples), QStringLiteral("ja"));
  done = true;
}

// The lines the engine adds after the prompt template.
QStringList contextLines(const QStringList& hints, const std::optional<LLMRefinementOptions>& options,
                         const QString& language = "en") {
  QStringList lines = buildASRContextPrompt(hints, language, options).split('\n');
  const auto prompt = loadRefinementPromptTemplate();
  // Only when a template loads is it checked to come first and stripped; otherwise every line is a
  // context line.
  if (prompt) {
    const int templateLines = int(prompt->split('\n').size());
    EXPECT_EQ(lines.mid(0, templateLines).join('\n'), *prompt) << "the template comes first";
    lines = lines.mid(templateLines);
  }
  return lines;
}

}  // namespace

TEST(QwenASRContext, BuildsItsLinesFromHintWordsAndOptions) {
  test::TemporaryHome home;
  LLMRefinementOptions none;
  LLMRefinementOptions fillersOnly;
  fillersOnly.removeFillers = true;
  fillersOnly.compressText = true;
  LLMRefinementOptions keigo;
  keigo.convertToKeigo = true;
  LLMRefinementOptions everything;
  everything.convertToKeigo = true;
  everything.translateToLanguage = "de";
  everything.customPrompt = "Keep it short";
  everything.styleContext = "Casual";
  LLMRefinementOptions unknownLanguage;
  unknownLanguage.translateToLanguage = "qqq";
  unknownLanguage.customPrompt = "";

  // Each case gives hints, options and the lines expected after the template: the language line
  // comes first, repeats appear once in first order, filler removal and compression add nothing,
  // the dictionary-correction sentence appears with hints plus options, instructions join with ".
  // " as keigo, translation, custom prompt, style, an unknown code stays as is and an empty custom
  // prompt is dropped.
  const struct {
    const char* name;
    QStringList hints;
    std::optional<LLMRefinementOptions> options;
    QStringList lines;
  } cases[] = {
      {"nothing", {}, std::nullopt, {"Selected language: en"}},
      {"duplicates once, no instructions without options", {"Parlwise", "ggml", "Parlwise"}, std::nullopt,
       {"Selected language: en", "Terms: Parlwise, ggml"}},
      {"options with nothing the recogniser can follow", {}, fillersOnly, {"Selected language: en"}},
      {"empty options", {}, none, {"Selected language: en"}},
      {"keigo with hints", {"Tanaka"}, keigo,
       {"Selected language: en", "Terms: Tanaka",
        "Additional instructions: Correct phonetically similar errors using the dictionary terms. Convert to business "
        "writing style"}},
      {"every instruction in order", {}, everything,
       {"Selected language: en",
        "Additional instructions: Convert to business writing style. You MUST translate the text into natural "
        "German. Keep it short. Casual"}},
      {"a code without a name, an empty custom prompt", {}, unknownLanguage,
       {"Selected language: en", "Additional instructions: You MUST translate the text into natural qqq"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contextLines(c.hints, c.options), c.lines) << c.name;

  QStringList many;
  // 150 distinct words go in but the Terms line keeps 100; mid(7) strips the seven characters of
  // "Terms: " before counting.
  for (int i = 0; i < 150; ++i) many << QStringLiteral("word%1").arg(i);
  const QStringList lines = contextLines(many, std::nullopt);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1].mid(7).split(", ").size(), 100);
}

TEST(QwenASREngine, LoadsWithProgressAndKeepsThePreviousModelWhenALoadFails) {
  Backend backend;
  backend.models["mlx-community/Qwen3-ASR-1.7B-8bit"] = std::make_shared<ScriptedRecognizer>("first");
  backend.models["someone/custom"] = std::make_shared<ScriptedRecognizer>("custom");
  QwenASREngine engine(backend.make());
  EXPECT_EQ(engine.loadedModelLabel(), "");
  // Transcribing before any load throws; the second call checks the exact message.
  EXPECT_THROW(transcribe(engine), std::exception);
  try {
    transcribe(engine);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Qwen3-ASR model is not loaded.");
  }

  QStringList messages;
  // Collects each progress message as it changes; the wait below allows for the change arriving
  // after load returns.
  QObject::connect(&engine, &QwenASREngine::progressMessageChanged, [&] { messages << engine.progressMessage(); });
  test::await(engine.load("mlx-community/Qwen3-ASR-1.7B-8bit"));
  // A known repository ID maps to a short label, while an unknown one such as someone/custom is
  // shown as it stands.
  EXPECT_EQ(engine.loadedModelLabel(), "1.7B 8-bit");
  EXPECT_FALSE(engine.isLoading());
  ASSERT_TRUE(test::waitUntil([&] { return !messages.isEmpty(); }));
  EXPECT_EQ(messages, QStringList{"Loading weights..."});
  EXPECT_EQ(transcribe(engine), "first");

  // A failing load rethrows the backend's error, records it in error() and leaves the earlier
  // model loaded and usable.
  EXPECT_THROW(test::await(engine.load("mlx-community/Qwen3-ASR-0.6B-4bit")), std::runtime_error);
  EXPECT_EQ(engine.error(), "No safetensors files found in: /nowhere");
  EXPECT_FALSE(engine.isLoading());
  EXPECT_EQ(engine.loadedModelLabel(), "1.7B 8-bit");
  EXPECT_EQ(transcribe(engine), "first");

  test::await(engine.load("someone/custom"));
  EXPECT_FALSE(engine.error()) << "cleared when a load starts";
  EXPECT_EQ(engine.loadedModelLabel(), "someone/custom");
  EXPECT_EQ(engine.progress(), 1.0);
  // Unloading resets label, progress and message together.
  engine.unload();
  EXPECT_EQ(engine.loadedModelLabel(), "");
  EXPECT_EQ(engine.progress(), 0.0);
  EXPECT_EQ(engine.progressMessage(), "");
}

TEST(QwenASREngine, TranscribesOnAWorkerWithItsContextAndSurvivesAnUnload) {
  Backend backend;
  auto recognizer = std::make_shared<ScriptedRecognizer>("spoken");
  backend.models["mlx-community/Qwen3-ASR-0.6B-8bit"] = recognizer;
  QwenASREngine engine(backend.make());
  test::await(engine.load("mlx-community/Qwen3-ASR-0.6B-8bit"));
  engine.setContextHintWords({"Parlwise"});
  // Holding the recognizer keeps the transcription inside it until released.
  recognizer->hold = true;
  bool done = false;
  QString text;
  auto task = transcribeInto(engine, text, done);
  ASSERT_TRUE(test::waitUntil([&] { return !recognizer->lastContext.isEmpty(); }));
  // Unloading while a transcription is in flight does not stop it: once released it still returns
  // spoken.
  engine.unload();
  recognizer->hold = false;
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(text, "spoken");
  EXPECT_FALSE(recognizer->onMainThread);
  // The context ends with the language passed to transcribe, ja rather than en, and the hint word.
  EXPECT_TRUE(recognizer->lastContext.endsWith("Selected language: ja\nTerms: Parlwise"));
  EXPECT_THROW(transcribe(engine), std::exception) << "unloaded afterwards";
}

// Correct text in every script, also where its letters coincide with the byte symbols and
// pair up into well-formed UTF-8 ("ÓŁ", "Çı").
QStringList correctlyDecodedTexts() {
  // Besides ordinary text the list holds words whose letters are also byte symbols and whose UTF-8
  // pairs up validly, plus the empty string; repair must return each unchanged.
  QStringList texts{"Hello, world.", QString::fromUtf8("café, niño, Ärger"), QString::fromUtf8("číslo, łódź, Ġgħ"),
                    QString::fromUtf8("今日は مرحبا"), QString::fromUtf8("Çıkış kapısı nerede?"), QString::fromUtf8("PÓŁNOC"),
                    QString::fromUtf8("Öı"), QString::fromUtf8("Çı"), QString::fromUtf8("ÜİK"), QString::fromUtf8("KÓŁKO i WÓŁ"),
                    QString::fromUtf8("ÚĽAVA"), QString::fromUtf8("«CAFÉ»"), QString::fromUtf8("CAFÉ» dit-il"),
                    QString::fromUtf8("CAFÉ\u00A0!"), QString::fromUtf8("col·lega"), QString::fromUtf8("3×4÷2"),
                    QString::fromUtf8("SÃO PAULO, IRMÃ"), QString::fromUtf8("Ðóra"), QString::fromUtf8("abcæĹ"), QString::fromUtf8("Âħ"), ""};
  // Every test language adds its sentence as given, upper-cased and lower-cased.
  for (const TestLanguage& language : multilingualTestLanguages())
    texts << language.sentence << language.sentence.toUpper() << language.sentence.toLower();
  return texts;
}

// `text`'s UTF-8 bytes shown one character each through the tokenizer's symbol table.
QString throughSymbolTable(const QString& text) {
  std::map<uint8_t, char32_t> symbolOf;
  // Inverts the table to byte to symbol; where two symbols share a byte, the one met later
  // overwrites the earlier.
  for (const auto& [symbol, byte] : Qwen3NativeTokenizer::unicodeToByteTable()) symbolOf[byte] = symbol;
  std::u32string out;
  // Each UTF-8 byte becomes one symbol, so é with bytes C3 A9 turns into two characters, the shape
  // of the cafÃ© case below; at() throws for a byte with no symbol.
  for (const char byte : text.toUtf8()) out.push_back(symbolOf.at(uint8_t(byte)));
  return QString::fromStdU32String(out);
}

TEST(ByteLevelRepair, LeavesCorrectlyDecodedTextByteForByte) {
  // Comparing as std::string makes any changed character fail byte for byte.
  for (const QString& text : correctlyDecodedTexts())
    EXPECT_EQ(repairByteLevelText(text).toStdString(), text.toStdString());
}

TEST(ByteLevelRepair, RestoresMojibakeOfEveryLanguage) {
  // The cases cover both kinds of damage, UTF-8 bytes shown as byte-level symbols and UTF-8 bytes
  // read as Latin-1, including damage next to correct text where only the damaged word may change.
  const struct {
    const char* name;
    QString in;
    QString out;
  } cases[] = {
      {"a two-byte letter", QString::fromUtf8("cafÃ©"), QString::fromUtf8("café")},
      {"CJK characters", QString::fromUtf8("æĹ¥æľ¬"), QString::fromUtf8("日本")},
      {"a sharp s", QString::fromUtf8("StraÃŁe"), QString::fromUtf8("Straße")},
      {"a Latin-1 view with a control character", QString::fromLatin1(QString::fromUtf8("łódź").toUtf8()), QString::fromUtf8("łódź")},
      {"a lone à in Latin-1", QString::fromUtf8("Ã\u00A0 la"), QString::fromUtf8("à la")},
      {"mojibake next to correct text", QString::fromUtf8("naïve cafÃ©"), QString::fromUtf8("naïve café")},
  };
  for (const auto& c : cases) EXPECT_EQ(repairByteLevelText(c.in).toStdString(), c.out.toStdString()) << c.name;
  for (const TestLanguage& language : multilingualTestLanguages()) {
    SCOPED_TRACE(language.code.toStdString());
    const QString& sentence = language.sentence;
    // A sentence whose UTF-8 length equals its QString length is all ASCII, which neither mapping
    // would alter.
    if (sentence.toUtf8().size() == sentence.size()) continue;  // ASCII: no mojibake to make
    // Each non-ASCII sentence is damaged both ways, through the symbol table and through Latin-1,
    // and must come back whole.
    EXPECT_EQ(repairByteLevelText(throughSymbolTable(sentence)).toStdString(), sentence.toStdString());
    EXPECT_EQ(repairByteLevelText(QString::fromLatin1(sentence.toUtf8())).toStdString(), sentence.toStdString());
  }
}
