// The pipeline end to end with scripted refinement providers, real settings, real history
// and dictionary files.
#include <gtest/gtest.h>

#include "DictationFixture.h"
#include "TaskOutcome.h"
#include "ScriptedPasteBackend.h"
#include "dictation/HintPromptService.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <mutex>
#include <stdexcept>

using namespace parlwise;

namespace {

// A refinement provider whose availability, outcome, answer and partial chunks are set by the
// test. It records every refine request, marked streaming or not, so tests can check what the
// pipeline asked for and through which path.
class ScriptedProvider : public TextRefinementProvider {
 public:
  enum class Behaviour { succeed, fail };
  struct Call {
    QString text;
    QStringList hints;
    QString language;
    LLMRefinementOptions options;
    bool streaming;
  };

  QString name = QStringLiteral("Scripted");
  bool available = true;
  Behaviour behaviour = Behaviour::succeed;
  QString answer = QStringLiteral("refined text");
  // Partial texts that refineStreaming hands to onPartial, in order, before it returns the answer.
  QStringList chunks;
  std::vector<Call> calls;

  bool isAvailable() const override { return available; }
  QString providerName() const override { return name; }
  // chat always yields nullopt, so only refine and refineStreaming give answers.
  QCoro::Task<std::optional<QString>> chat(QString, QString, int) override { co_return std::nullopt; }
  QCoro::Task<QString> refine(QString text, QStringList hints, QString language, LLMRefinementOptions options) override {
    calls.push_back({text, hints, language, options, false});
    // The call is recorded before the throw, so a failed request still counts in calls.
    if (behaviour == Behaviour::fail) throw std::runtime_error("model crashed");
    co_return answer;
  }
  QCoro::Task<QString> refineStreaming(QString text, QStringList hints, QString language, LLMRefinementOptions options,
                                       std::function<void(const QString&)> onPartial) override {
    calls.push_back({text, hints, language, options, true});
    if (behaviour == Behaviour::fail) throw std::runtime_error("model crashed");
    // Every chunk is delivered synchronously, before the final answer is returned.
    for (const QString& c : chunks) onPartial(c);
    co_return answer;
  }
};

// The dictation's state with every streamed text it showed, in order.
struct StreamingState : DictationState {
  QStringList seen;
  // Appends the current text after every change, clears included, so a run shows up as a sequence
  // such as "", "Hel", "Hello", "".
  StreamingState() {
    connect(this, &DictationState::streamingTextChanged, this, [this] { seen << streamingText(); });
  }
};

// Collects every Qt log message while alive and restores the previous handler when destroyed. The
// list and mutex are static because the handler is a captureless lambda converted to a plain
// function pointer, and the mutex guards appends against concurrent readers.
struct LogCapture {
  static inline std::mutex mutex;
  static inline QStringList lines;
  QtMessageHandler previous;
  LogCapture() {
    // Each capture starts empty, so a loop iteration that makes its own LogCapture sees only its
    // own run's messages.
    lines.clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      std::lock_guard lock(mutex);
      lines << m;
    });
  }
  ~LogCapture() { qInstallMessageHandler(previous); }
  bool has(const QString& part) const {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
  }
};

// Members are built in declaration order, so every service the pipeline refers to exists before
// pipeline and is destroyed after it.
class Pipeline : public ::testing::Test {
 protected:
  test::DictationFixture fx;
  SettingsManager& settings = *fx.settings;
  HintPromptService dictionary{fx.analytics};
  // A raw pointer kept after ownership moves into injection, so tests can script and inspect the
  // backend for as long as injection lives.
  test::ScriptedPasteBackend* paste = new test::ScriptedPasteBackend;
  TextInjectionService injection{std::unique_ptr<PasteBackend>(paste), fx.clock};
  TranscriptionHistoryService history;
  ScriptedProvider llm;
  ScriptedProvider systemModel;
  StreamingState appState;
  PostProcessingPipeline pipeline{{settings, dictionary, llm, &systemModel, injection, history, nullptr, &appState,
                                   fx.analytics, fx.clock}};

  // The baseline turns every optional step off except dictionary replacement and makes the system
  // model unavailable, so each test switches on only what it checks.
  void SetUp() override {
    settings.setUseLLMRefinement(false);
    settings.setEnableReplacement(true);
    settings.setEnableStyleLearning(false);
    settings.setEnableStreamingRefinement(false);
    settings.setEnableAppContextStyle(false);
    settings.setLlmRemoveFillers(false);
    settings.setCopyToClipboard(false);
    systemModel.name = "System";
    systemModel.available = false;
  }
  // Drives process to its end and returns the final text, which is also what gets pasted.
  QString run(const QString& text, const QString& language) { return test::await(pipeline.process(text, language)); }
  QDate today() const { return fx.clock.wallNow().toLocalTime().date(); }
  QList<HistoryEntry> historyToday() { return history.entries(today()); }
  QByteArray historyFileToday() {
    // History is one Markdown file per local day, named yyyy-MM-dd.md after the fixture clock's
    // date; a missing file reads as empty.
    QFile f(history.historyDirectory() + "/" + today().toString("yyyy-MM-dd") + ".md");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Creates the parent directories and writes the names as a JSON array. A failed open aborts only
  // this helper, not the test.
  void writeNames(const QString& path, const QStringList& names) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonArray::fromStringList(names)).toJson());
  }
};

// Needed because several literals hold non-ASCII text.
const QString u8(const char* s) { return QString::fromUtf8(s); }

}  // namespace

TEST_F(Pipeline, WithoutRefinementTheDictionaryAndCleanUpReachPasteAndHistory) {
  dictionary.addReplacement("AI", u8("エーアイ"));
  settings.setUseLLMRefinement(false);
  // Traced: "AI" becomes エーアイ, the spaces around Latin words inside Japanese are dropped, and the
  // space after 。 becomes a newline, giving 今日はエーアイの話です。 then a line break and 明日も.
  const QString out = run(u8("今日は AI の 話です。 明日も"), "ja");
  EXPECT_EQ(out, u8("今日はエーアイの話です。\n明日も"));
  EXPECT_EQ(paste->pasted, QStringList{out});
  ASSERT_EQ(historyToday().size(), 1);
  EXPECT_EQ(historyToday()[0].text, out);
  EXPECT_EQ(historyToday()[0].language, "ja");
  // The flag is true although no model ran; the failure case below is the only one shown leaving
  // it false.
  EXPECT_TRUE(historyToday()[0].llmRefined);
  EXPECT_TRUE(llm.calls.empty());
  const auto hits = fx.events("dictionary_replacement_hit");
  ASSERT_EQ(hits.size(), 1);
  // One event per run while replacement is on, carrying the number of hits and the dictionary's
  // size.
  EXPECT_EQ(hits[0].value("hit_count").toInt(), 1);
  EXPECT_EQ(hits[0].value("dict_size").toInt(), 1);

  run("nothing to replace", "en");
  // A run without a hit still sends an event, with hit_count 0.
  EXPECT_EQ(fx.events("dictionary_replacement_hit").at(1).value("hit_count").toInt(), 0);
  settings.setEnableReplacement(false);
  run("AI again", "en");
  // With replacement off no event is sent, so the count stays at 2, and "AI" is pasted unchanged.
  EXPECT_EQ(fx.events("dictionary_replacement_hit").size(), 2);
  EXPECT_EQ(paste->pasted.last(), "AI again");
}

TEST_F(Pipeline, RefinementOutcomesReachTheHistory) {
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);
  struct Case {
    const char* name;
    ScriptedProvider::Behaviour behaviour;
    const char* answer;
    const char* pasted;
    const char* fileTail;
  };
  using enum ScriptedProvider::Behaviour;
  // fileTail is how the day's file ends. A success writes the answer after a blank line. A failure
  // writes an HTML comment with the provider's name and error, then the raw text, which is also
  // what gets pasted.
  const std::vector<Case> cases = {
      {"success", succeed, "Refined words.", "Refined words.", "\n\nRefined words.\n"},
      // Checking the model's output is the provider's business; the pipeline keeps the answer.
      {"invalid output", succeed, "Sure! Here you go: raw words", "Sure! Here you go: raw words",
       "\n\nSure! Here you go: raw words\n"},
      {"failure", fail, "", "raw words", "\n<!-- llm-failed: Scripted: model crashed -->\n\nraw words\n"},
  };
  // Every case appends to the same day's history, so checks look only at the last entry and the
  // file's tail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    llm.behaviour = c.behaviour;
    llm.answer = u8(c.answer);
    EXPECT_EQ(run("raw words", "en"), u8(c.pasted));
    EXPECT_EQ(paste->pasted.last(), u8(c.pasted));
    EXPECT_TRUE(historyFileToday().endsWith(u8(c.fileTail).toUtf8())) << historyFileToday().toStdString();
    EXPECT_EQ(historyToday().last().llmRefined, c.behaviour == succeed);
    EXPECT_EQ(log.has("[#61] LLM refinement failed"), c.behaviour == fail);
    EXPECT_TRUE(log.has("[Pipeline] Refine: dict="));
    EXPECT_TRUE(log.has("[Pipeline] Output: inject="));
  }
  // Three runs give three calls, the failed one included, because calls are recorded before the
  // throw.
  ASSERT_EQ(llm.calls.size(), 3u);
  EXPECT_TRUE(llm.calls[0].options.convertToKeigo);
  // Only keigo conversion was switched on, so compression stays off in the options.
  EXPECT_FALSE(llm.calls[0].options.compressText);
  EXPECT_EQ(llm.calls[0].language, "en");
}

TEST_F(Pipeline, FillerRemovalAloneSkipsTheModel) {
  settings.setUseLLMRefinement(true);
  settings.setLlmRemoveFillers(true);
  settings.setEnableAppContextStyle(true);
  LogCapture log;
  EXPECT_EQ(run("Um, I think, you know, it works", "en"), "I think, it works");
  EXPECT_TRUE(llm.calls.empty());
  EXPECT_TRUE(log.has(u8("[Pipeline] LLM bypass (filler-only): 31→17 chars")));

  // German keeps its words: the English filler table is for English only.
  EXPECT_EQ(run("Er sagt, er kommt", "de"), "Er sagt, er kommt");

  // A custom prompt forces a model call even when empty, and the empty string is passed through
  // unchanged.
  settings.setLlmUseCustomPrompt(true);
  settings.setLlmCustomPrompt("");
  run("Um, hello", "en");
  ASSERT_EQ(llm.calls.size(), 1u) << "an empty custom prompt still asks the model";
  EXPECT_EQ(llm.calls[0].options.customPrompt, QString(""));
}

TEST_F(Pipeline, EmptyAndBlankTranscripts) {
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);
  LogCapture log;
  EXPECT_EQ(run("", "en"), "");
  EXPECT_TRUE(paste->pasted.isEmpty());
  // Empty text writes no history, not even the directory, yet the timing log line still appears
  // with zero durations.
  EXPECT_FALSE(QFileInfo::exists(history.historyDirectory()));
  EXPECT_TRUE(log.has("[Pipeline] Output: inject=0.00ms, history=0.00ms"));

  // Blank text skips the model, and its whitespace comes back as it was.
  EXPECT_EQ(run(" \n ", "en"), " \n ") << "untrimmed after skipping the model";
  EXPECT_TRUE(llm.calls.empty());
  EXPECT_TRUE(log.has("llm=skipped(empty)"));
}

TEST_F(Pipeline, StreamingShowsPartialTextAndClearsItAfterwards) {
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);
  settings.setEnableStreamingRefinement(true);
  llm.chunks = {"Hel", "lo"};
  llm.answer = "Hello";
  // Set before the run so that the first recorded change, "", shows the pipeline clearing the
  // recogniser's text before any partial arrives; the seen list is emptied so this setup change is
  // not counted.
  appState.setStreamingText("the transcript");  // what the recogniser showed before the refinement
  appState.seen.clear();
  EXPECT_EQ(run("hello", "en"), "Hello");
  ASSERT_EQ(llm.calls.size(), 1u);
  EXPECT_TRUE(llm.calls[0].streaming);
  // Polled rather than checked at once, so the final clear can land after process returns.
  ASSERT_TRUE(test::waitUntil([&] { return appState.seen.size() == 4; }));
  // Partials accumulate: the chunks "Hel" and "lo" are shown as "Hel" and then "Hello", with a
  // clear before and after.
  EXPECT_EQ(appState.seen, (QStringList{"", "Hel", "Hello", ""}));
}

TEST_F(Pipeline, TheSystemModelIsUsedOnlyWhenSelectedAndAvailable) {
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);
  // This ID picks the system model only while it reports itself available; the first run, with it
  // unavailable, goes to llm.
  settings.setSelectedLLMModelID("apple-intelligence");
  run("one", "en");
  EXPECT_EQ(llm.calls.size(), 1u);
  systemModel.available = true;
  run("two", "en");
  EXPECT_EQ(systemModel.calls.size(), 1u);
  systemModel.available = false;
  llm.available = false;
  // With no provider available the text passes through unchanged, and history still marks it
  // refined.
  EXPECT_EQ(run("three", "en"), "three");
  EXPECT_TRUE(historyToday().last().llmRefined) << "nothing loaded: not refined, not failed";
}

TEST_F(Pipeline, PhoneticNamesAreCorrectedWhenStyleLearningIsOnWithoutTheModel) {
  settings.setEnableStyleLearning(true);
  // The contact keyed by さいとう turns 斎藤 into 斉藤 while no model runs. Once refinement is on, the
  // correction is not applied even though the model is unavailable.
  dictionary.setContactReplacements({{u8("さいとう"), u8("斉藤")}});
  EXPECT_EQ(run(u8("斎藤さんと会う"), "ja"), u8("斉藤さんと会う"));
  settings.setUseLLMRefinement(true);
  llm.available = false;
  EXPECT_EQ(run(u8("斎藤さんと会う"), "ja"), u8("斎藤さんと会う"));
}

TEST_F(Pipeline, AFailedPasteStillKeepsTheDictation) {
  // The scripted key paste fails; the text is left on the clipboard and history still keeps it.
  paste->keysWork = false;
  EXPECT_EQ(run("kept text", "en"), "kept text");
  EXPECT_EQ(paste->clipboard, "kept text") << "left on the clipboard for a manual paste";
  ASSERT_EQ(historyToday().size(), 1);
  EXPECT_EQ(historyToday()[0].text, "kept text");
}

// A quit or a rebuilt dictation stack can destroy the services while a paste waits for the
// target: the dictation then ends with CancellationError and nothing runs on what is gone,
// whether the target's fetch was already queued, arrives later, or never comes.
TEST_F(Pipeline, APasteStillWaitingWhenItsServicesGoEndsWithoutThem) {
  struct Case {
    const char* name;
    bool injectionGoes;  // else the pipeline goes
    bool fetchedBefore;
  };
  const Case cases[] = {
      {"injection gone after the fetch was queued", true, true},
      {"injection gone, nobody fetches", true, false},
      {"pipeline gone, the fetch arrives", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own backend, injection service and pipeline, so destroying one leaves
    // the fixture's untouched.
    auto* backend = new test::ScriptedPasteBackend;
    auto service = std::make_unique<TextInjectionService>(std::unique_ptr<PasteBackend>(backend), fx.clock);
    auto line = std::make_unique<PostProcessingPipeline>(PostProcessingPipeline::Services{
        settings, dictionary, llm, &systemModel, *service, history, nullptr, &appState, fx.analytics, fx.clock});
    test::Outcome<QString> outcome;
    auto running = test::track(line->process("waiting for the target", "en"), outcome);
    // The paste was issued at once, and process is now suspended waiting for the target's fetch
    // signal.
    ASSERT_EQ(backend->pasted, QStringList{"waiting for the target"});
    ASSERT_FALSE(outcome.done);
    if (c.fetchedBefore) emit backend->textFetched();
    if (c.injectionGoes) {
      service.reset();
    } else {
      line.reset();
      // The fetch arrives after the pipeline is destroyed; nothing of the destroyed pipeline may
      // run on it.
      emit backend->textFetched();
    }
    ASSERT_TRUE(test::waitUntil([&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, QString::fromUtf8(CancellationError().what()));
    // A cancelled dictation writes no history.
    EXPECT_TRUE(historyToday().isEmpty());
  }
}

TEST_F(Pipeline, HintsAreTheDictionaryTargetsRelevantContactsAndTheUsersOwnNames) {
  dictionary.addReplacement("parlwize", "Parlwise");
  dictionary.setContactReplacements({{"a", u8("田中太郎")}, {"b", u8("山本")}, {"c", u8("さとう")}, {"d", "Bob"}});
  // The contact-names file makes hints depend on the text; the me-card names are added without
  // repeating 田中太郎.
  writeNames(PostProcessingPipeline::contactNamesFilePath(), {u8("田中太郎"), u8("山本"), u8("さとう"), "Bob"});
  writeNames(PostProcessingPipeline::meCardNamesFilePath(), {u8("さとう"), u8("田中太郎")});
  // 田中太郎 shares two key characters with the text, 山本 one; hiragana never counts.
  EXPECT_EQ(pipeline.buildHintWords(u8("田中さんと山田さん、Bobさとう")),
            (QStringList{"Parlwise", "Bob", u8("田中太郎"), u8("さとう")}));

  QFile::remove(PostProcessingPipeline::contactNamesFilePath());
  // Without the contact-names file, every contact replacement target becomes a hint in its given
  // order, whatever the text, and the me-card names are not repeated.
  EXPECT_EQ(pipeline.buildHintWords("x"), (QStringList{"Parlwise", u8("田中太郎"), u8("山本"), u8("さとう"), "Bob"}));
}

TEST(RelevantContactNames, ScoresSharedKeyCharactersAndKeepsTheBest) {
  // Only names in contacts can be returned: "other" never is, and "AB" is not returned although
  // the text contains "ab".
  const QSet<QString> contacts{u8("田中"), u8("中田一郎"), u8("アイ"), u8("ab"), "AB", u8("かな")};
  const QStringList words{u8("田中"), u8("中田一郎"), u8("アイ"), "AB", u8("かな"), u8("ab"), "other"};
  // 中田一郎 comes before 田中 although 田中 comes first in words, so the result does not follow the order
  // of words; the hiragana-only かな matches nothing.
  EXPECT_EQ(PostProcessingPipeline::relevantContactNames(u8("中田一郎と田中、アイ ab"), words, contacts, 20),
            (QStringList{u8("中田一郎"), u8("田中"), u8("アイ"), u8("ab")}));
  // With a limit of 1 only 中田一郎 is kept.
  EXPECT_EQ(PostProcessingPipeline::relevantContactNames(u8("中田一郎と田中、アイ ab"), words, contacts, 1),
            (QStringList{u8("中田一郎")}));
  EXPECT_TRUE(PostProcessingPipeline::relevantContactNames(u8("かなかな"), words, contacts, 20).isEmpty());
}

