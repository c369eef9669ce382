// Writing-style learning: the sentence vectors (the loaded model's, else the text's own) and
// the ranking of real sentences, the style block, the two files with a damaged samples file,
// and the profile generation with a real tiny model answering.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include "AnsweringModel.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "TinyGgufModel.h"
#include "foundation/JsonCoding.h"
#include "foundation/async/Clock.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "refinement/style/StyleEmbeddingService.h"
#include "refinement/style/StyleLearningService.h"
#include "refinement/style/StyleProfileGenerator.h"

using namespace parlwise;
using test::await;

namespace {

// Timestamps share one base, so the offset argument alone orders samples by age: a larger offset
// means newer. With withVector false, the embedding and its space stay unset, which makes the
// sample incomparable.
StyleSample sample(const QString& text, int secondsAfterEpoch, bool withVector = true) {
  StyleSample s;
  s.id = QUuid::createUuid();
  s.text = text;
  s.createdAt = QDateTime::fromSecsSinceEpoch(1700000000 + secondsAfterEpoch, Qt::UTC);
  if (withVector) {
    s.embedding = StyleEmbeddingService::textVector(text);
    s.embeddingSpace = StyleEmbeddingService::kTextVectorSpace;
  }
  return s;
}

// Keeps the stored order, so list comparisons check ranking as well as membership.
QStringList texts(const QList<StyleSample>& samples) {
  QStringList out;
  for (const StyleSample& s : samples) out << s.text;
  return out;
}

// A tiny random model in the catalog file of `model`; its sentence vectors have the tiny size.
void writeTinyCatalogModel(const QString& model) {
  // The row is dereferenced without a check, so `model` must be a catalog entry. writeTinyGguf
  // returns an empty string on success and an error text otherwise, which ASSERT_EQ then prints.
  const auto row = LlamaCppCatalog::modelInfo(model);
  const QString folder = LlamaCppCatalog::repositoryDirectory(row->hfRepoID);
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(test::writeTinyGguf(folder + "/" + row->ggufFilename), "");
}

}  // namespace

// A default-constructed service has no model, so each query is ranked by the text's own vector.
// The expected best sample is the one sharing the most words with the query, and the Japanese
// query is included. value(0) returns a default sample when the result is empty, so a miss fails
// the comparison instead of crashing.
TEST(StyleEmbedding, RealSentencesRankByWhatTheyShare) {
  const StyleEmbeddingService service;
  const QList<StyleSample> samples = {
      sample("lol yeah dinner at 8 works, see u there", 0),
      sample("Dear Ms. Tanaka, could we move our meeting with the client to next Thursday? Kind regards", 1),
      sample("Please rename this variable and add a unit test before merging the pull request.", 2),
      sample("明日の会議の資料を確認しました。よろしくお願いいたします。", 3),
      sample("今日は天気がいいから散歩に行こう！", 4),
  };
  const struct {
    QString query;
    QString best;
  } cases[] = {
      {"Could we reschedule the client meeting to Thursday? Kind regards", samples[1].text},
      {"add a test for this function before you merge", samples[2].text},
      {"dinner tonight? see u at 8", samples[0].text},
      {"会議の資料をお送りいたします。よろしくお願いいたします。", samples[3].text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service.findSimilarSamples(c.query, samples, "en", 1).value(0).text, c.best) << c.query.toStdString();

  // Deterministic, unit length, and none for a text without words.
  const auto a = StyleEmbeddingService::textVector("Kind regards");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, StyleEmbeddingService::textVector("Kind regards"));
  EXPECT_EQ(a->size(), StyleEmbeddingService::kTextVectorDimensions);
  EXPECT_NEAR(StyleEmbeddingService::cosineSimilarity(*a, *a), 1.0f, 1e-5f);
  // Text with only spaces and punctuation gives no vector at all, not a zero vector.
  EXPECT_FALSE(StyleEmbeddingService::textVector(" ... !? "));
}

// Giving the second sample the first one's vector makes both score equally against the query, and
// the stored order must break the tie.
TEST(StyleEmbedding, IncomparableSamplesFallBackToTheNewestAndTiesKeepTheirOrder) {
  const StyleEmbeddingService service;
  QList<StyleSample> samples = {sample("first same", 10), sample("second same", 5), sample("other words", 30)};
  samples[1].embedding = samples[0].embedding;  // a tie: stored order decides
  const QString query = "first same";
  EXPECT_EQ(texts(service.findSimilarSamples(query, samples, "en", 2)), (QStringList{"first same", "second same"}));

  // "old" and "middle" have no vector, and "new" has a two-element vector that cannot be compared
  // with the query's kTextVectorDimensions. Ranking therefore falls back to createdAt, newest
  // first: new (3), middle (2), and old is cut by the count of 2.
  QList<StyleSample> unusable = {sample("old", 1, false), sample("new", 3), sample("middle", 2, false)};
  unusable[1].embedding = QList<float>{1.0f, 0.0f};  // another length
  EXPECT_EQ(texts(service.findSimilarSamples(query, unusable, "en", 2)), (QStringList{"new", "middle"}));
  EXPECT_TRUE(service.findSimilarSamples(query, samples, "en", 0).isEmpty());

  // A model's vector wins over the text's own whenever the model gives one.
  const SentenceVector fromModel{"model:m", {0.6f, 0.8f}};
  // The service takes a function from text to an optional SentenceVector. When it returns a value,
  // that pair (space and values) is used as is. When it returns nullopt, the text vector is used,
  // tagged with kTextVectorSpace.
  const StyleEmbeddingService withModel([&](const QString&) { return fromModel; });
  EXPECT_EQ(withModel.embedding("anything", "en"), fromModel);
  const StyleEmbeddingService modelGivesNone([](const QString&) { return std::nullopt; });
  EXPECT_EQ(modelGivesNone.embedding("Kind regards", "en"),
            (SentenceVector{StyleEmbeddingService::kTextVectorSpace, *StyleEmbeddingService::textVector("Kind regards")}));
}

namespace {

// The paths point into the temporary home. storedSamples reads the raw JSON array and gives an
// empty array when the file is missing. writeSamplesFile writes straight to disk, bypassing the
// service, so tests can plant files the service did not write.
struct StyleFiles : ::testing::Test {
  test::TemporaryHome home;
  QString folder = home.dataHome() + "/Parlwise";
  QString samplesPath = folder + "/style_samples.json";
  QString profilePath = folder + "/style_profile.json";

  QJsonArray storedSamples() const {
    QFile f(samplesPath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
  }
  void writeSamplesFile(const QJsonArray& array) const {
    QDir().mkpath(folder);
    ASSERT_TRUE(test::writeFile(samplesPath, QJsonDocument(array).toJson()));
  }
};

}  // namespace

// A whitespace-only sample is ignored, and no file is created for it. Kept texts are trimmed at
// both ends, but inner newlines survive. The log reports the source and the running total. The
// file is read after the service goes out of scope: the manual entry has no sourceURL key and the
// url entry stores "url".
TEST_F(StyleFiles, SamplesAreTrimmedCappedStoredAndReadBackEqual) {
  test::LogCapture log;
  {
    StyleLearningService service;
    EXPECT_TRUE(service.samples().isEmpty());
    EXPECT_FALSE(service.profile());
    service.addSample(" \n\t ", StyleSample::SampleSource::manual, std::nullopt, "en");
    EXPECT_FALSE(QFile::exists(samplesPath));
    service.addSample("  Kind regards,\nAyumi\n", StyleSample::SampleSource::manual, std::nullopt, "en");
    service.addSample("See the page", StyleSample::SampleSource::url, QString("https://example.org/a"), "en");
    ASSERT_EQ(service.samples().size(), 2);
    EXPECT_EQ(service.samples()[0].text, "Kind regards,\nAyumi");
    EXPECT_TRUE(service.samples()[0].embedding);
    EXPECT_EQ(log.count("Added style sample (manual), total: 1"), 1);
    EXPECT_EQ(log.count("Added style sample (url), total: 2"), 1);
  }
  const QJsonArray stored = storedSamples();
  ASSERT_EQ(stored.size(), 2);
  EXPECT_FALSE(stored[0].toObject().contains("sourceURL"));
  EXPECT_EQ(stored[1].toObject()["source"], "url");

  // Two services loading the same file must produce equal sample lists, fields and order included.
  StyleLearningService reread;
  ASSERT_EQ(reread.samples().size(), 2);
  StyleLearningService again;
  EXPECT_EQ(again.samples(), reread.samples());

  // Sixty more additions push past kMaximumSamples. Both the in-memory list and the file stay at
  // the cap.
  for (int i = 0; i < 60; ++i)
    reread.addSample(QString("sample %1").arg(i), StyleSample::SampleSource::manual, std::nullopt, "en");
  EXPECT_EQ(reread.samples().size(), StyleLearningService::kMaximumSamples);
  EXPECT_EQ(storedSamples().size(), StyleLearningService::kMaximumSamples);

  // Removing an unknown ID leaves the file untouched, while a known ID shrinks it by one.
  reread.removeSample(QUuid::createUuid());
  EXPECT_EQ(storedSamples().size(), StyleLearningService::kMaximumSamples);
  reread.removeSample(reread.samples()[0].id);
  EXPECT_EQ(storedSamples().size(), StyleLearningService::kMaximumSamples - 1);

  // The profile file is planted by hand. clearAll then empties the samples file to [] and deletes
  // the profile file.
  QDir().mkpath(folder);
  ASSERT_TRUE(test::writeFile(profilePath, R"({"summary":"s","generatedAt":1,"sampleCount":3})"));
  StyleLearningService withProfile;
  ASSERT_TRUE(withProfile.profile());
  withProfile.clearAll();
  EXPECT_EQ(storedSamples(), QJsonArray());
  EXPECT_FALSE(QFile::exists(profilePath));
}

// One damaged entry must not cost the good ones: they load, and the file as it was is kept
// aside before the next save writes over it.
TEST_F(StyleFiles, ADamagedEntryIsSkippedAndTheFileKept) {
  // The bad entry is a valid sample except for an unknown source value, and it is inserted second
  // so the good entries surround it.
  QJsonArray array;
  for (int i = 0; i < 3; ++i) array.append(sample(QString("good %1").arg(i), i).toJson());
  QJsonObject bad = sample("bad", 9).toJson().toObject();
  bad["source"] = "carrier pigeon";
  array.insert(1, bad);
  writeSamplesFile(array);

  test::LogCapture log;
  // Loading skips the bad entry, keeps the other three in order, and logs exactly one failure.
  StyleLearningService service;
  EXPECT_EQ(texts(service.samples()), (QStringList{"good 0", "good 1", "good 2"}));
  EXPECT_EQ(log.countStartingWith("Failed to load style samples: "), 1);

  // The first save writes the three good samples plus the new one. Before that, the file as found
  // is copied to style_samples.unread.json with the bad entry intact.
  service.addSample("new", StyleSample::SampleSource::manual, std::nullopt, "en");
  EXPECT_EQ(storedSamples().size(), 4);
  QFile kept(folder + "/style_samples.unread.json");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(kept.readAll()).array(), array);

  // Not JSON at all: nothing loads, and the file is kept aside the same way.
  ASSERT_TRUE(test::writeFile(samplesPath, "{ not json"));
  StyleLearningService broken;
  EXPECT_TRUE(broken.samples().isEmpty());
  broken.addSample("fresh", StyleSample::SampleSource::manual, std::nullopt, "en");
  QFile keptAgain(folder + "/style_samples.unread.json");
  ASSERT_TRUE(keptAgain.open(QIODevice::ReadOnly));
  // For unparsable content the kept copy holds the original bytes unchanged.
  EXPECT_EQ(keptAgain.readAll(), "{ not json");
}

// The empty query has no words and so no vector. The examples therefore come newest first: b
// (offset 3), a (offset 2), then the short one. Text over 200 characters is cut to 200 plus "...",
// while exactly 200 is kept whole. The profile summary keeps its inner newline.
TEST_F(StyleFiles, TheStyleBlockListsTheProfileAndTheClosestExamples) {
  writeSamplesFile(QJsonArray{sample("Short and sweet.", 1).toJson(), sample(QString(201, QChar('a')), 2).toJson(),
                              sample(QString(200, QChar('b')), 3).toJson()});
  QDir().mkpath(folder);
  ASSERT_TRUE(
      test::writeFile(profilePath, R"({"summary":"Line one\nLine two","generatedAt":1,"sampleCount":3})"));
  StyleLearningService service;
  EXPECT_EQ(service.buildStyleReference("", "en", 3).value(),
            "--- WRITING STYLE REFERENCE ---\nStyle Profile:\nLine one\nLine two\n\n"
            "Reference Examples (from user's past writing):\n1. " +
                QString(200, QChar('b')) + "\n2. " + QString(200, QChar('a')) +
                "...\n3. Short and sweet.\n\n"
                "Apply this writing style to the corrected transcription while preserving accuracy.\n"
                "--- END STYLE REFERENCE ---");
  EXPECT_EQ(service.buildStyleReference("short and sweet", "en", 1).value().section('\n', 6, 6), "1. Short and sweet.");
  // A count of 0 leaves out the whole examples section but keeps the profile.
  EXPECT_EQ(service.buildStyleReference("x", "en", 0).value(),
            "--- WRITING STYLE REFERENCE ---\nStyle Profile:\nLine one\nLine two\n\n"
            "Apply this writing style to the corrected transcription while preserving accuracy.\n"
            "--- END STYLE REFERENCE ---");
  service.clearAll();
  // With neither profile nor samples, no block is built at all.
  EXPECT_FALSE(service.buildStyleReference("x", "en", 3));
}

// The newest 20 of 25 are kept, so the listing starts with offset 24, the letter 'y'. Each entry
// is about 305 characters, so nine stay under 3000 and the tenth passes the limit but is still
// listed. kept reports 20 even though only ten are listed.
TEST(StyleProfile, TheListingKeepsTheNewestTwentyAndStopsPastThreeThousandCharacters) {
  QList<StyleSample> samples;
  for (int i = 0; i < 25; ++i) samples << sample(QString(300, QChar('a' + i % 26)), i);
  int kept = 0;
  const QString prompt = StyleProfileGenerator::userPrompt(samples, &kept);
  EXPECT_EQ(kept, 20);
  EXPECT_TRUE(prompt.startsWith("Text samples:\n1. " + QString(300, QChar('y')) + "\n"));
  EXPECT_TRUE(prompt.contains("\n10. ")) << "the tenth crosses the limit and stays";
  EXPECT_FALSE(prompt.contains("\n11. "));

  const QString longText = QString(301, QChar('z'));
  // A 301-character sample is cut to 300 plus "...", and the pointer argument may be left out.
  EXPECT_EQ(StyleProfileGenerator::userPrompt({sample(longText, 0)}), "Text samples:\n1. " + QString(300, 'z') + "...\n");
  EXPECT_TRUE(StyleProfileGenerator::systemPrompt().endsWith("Output only the analysis \u2014 no preamble or commentary."));
}

// writeAnsweringModel installs a model whose reply is the given text. With two samples generation
// fails, and with three but no loaded model it fails again without loading one. After a load, the
// reply is trimmed into the summary, sampleCount records the three samples, and the generating
// flag is cleared.
TEST(StyleProfile, ALoadedModelWritesTheProfileAndNothingElseAsksIt) {
  test::TemporaryHome home;
  const QString model = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
  ASSERT_EQ(test::writeAnsweringModel(model, "  Formal and concise.\n"), "");
  LLMService llm;
  StyleLearningService service;
  for (const char* text : {"One.", "Two."})
    service.addSample(text, StyleSample::SampleSource::manual, std::nullopt, "en");
  test::LogCapture log;
  await(service.generateProfile(llm));
  EXPECT_EQ(log.count("Failed to generate style profile"), 1);  // two samples, no model

  service.addSample("Three.", StyleSample::SampleSource::manual, std::nullopt, "en");
  await(service.generateProfile(llm));
  EXPECT_EQ(log.count("Failed to generate style profile"), 2);  // no model loaded: none is loaded for it
  EXPECT_FALSE(llm.loadedModelID());

  await(llm.loadModel(model, true));
  await(service.generateProfile(llm));
  ASSERT_TRUE(service.profile());
  EXPECT_EQ(service.profile()->summary, "Formal and concise.");
  EXPECT_EQ(service.profile()->sampleCount, 3);
  EXPECT_FALSE(service.isGeneratingProfile());
  EXPECT_EQ(log.count("Generated style profile from 3 samples"), 1);
  // A later generation that cannot run keeps the profile there is.
  llm.unloadModel(true);
  await(service.generateProfile(llm));
  ASSERT_TRUE(service.profile());
  EXPECT_EQ(service.profile()->summary, "Formal and concise.");
  StyleLearningService reread;
  EXPECT_EQ(reread.profile()->summary, "Formal and concise.");
}

// No vector is given before the model loads. Once loaded, the vector has the tiny model's
// embedding size and unit length. The same text repeats its vector, and two different texts give
// different ones.
TEST(StyleEmbedding, TheLoadedModelGivesUnitSentenceVectors) {
  test::TemporaryHome home;
  const QString model = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
  writeTinyCatalogModel(model);
  LLMService llm;
  EXPECT_FALSE(llm.sentenceEmbedding("Kind regards"));
  await(llm.loadModel(model, true));
  const auto a = llm.sentenceEmbedding("Kind regards");
  const auto b = llm.sentenceEmbedding("lol see u at 8");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), test::TinyGgufModel{}.embedding);
  EXPECT_NEAR(StyleEmbeddingService::cosineSimilarity(*a, *a), 1.0f, 1e-5f);
  EXPECT_EQ(llm.sentenceEmbedding("Kind regards"), a);
  EXPECT_NE(a, b);

  // While the model is loaded, the space is "model:" plus the model ID. After unloading, the same
  // service falls back to the text vector and its space.
  const StyleEmbeddingService service = StyleEmbeddingService::fromLanguageModel(llm);
  EXPECT_EQ(service.embedding("Kind regards", "en"), (SentenceVector{"model:" + model, *a}));
  llm.unloadModel(true);
  EXPECT_EQ(service.embedding("Kind regards", "en"),
            (SentenceVector{StyleEmbeddingService::kTextVectorSpace, *StyleEmbeddingService::textVector("Kind regards")}));
}

// Samples added while a model is loaded and after its idle unload are compared with the query
// in one space whichever state dictation finds: the text's own features while no model is
// loaded, the model's once it is back (the others are embedded anew and kept). A file written
// before the space was stored still loads.
TEST(StyleEmbedding, SamplesAddedUnderAModelAndAfterItsIdleUnloadAreComparedInOneSpace) {
  test::TemporaryHome home;
  const QString model = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
  writeTinyCatalogModel(model);
  // The manual clock lets the test cause the idle unload by advancing exactly kIdleUnloadDelay
  // instead of waiting.
  ManualClock clock;
  LLMService llm(clock);
  StyleLearningService service(StyleEmbeddingService::fromLanguageModel(llm));
  auto add = [&](const QString& text) { service.addSample(text, StyleSample::SampleSource::manual, std::nullopt, "en"); };
  auto closest = [&](const QString& text) { return service.buildStyleReference(text, "en", 1).value().section('\n', 2, 2); };

  const QString underModel = "Could we move the client meeting to Thursday? Kind regards";
  const QString afterUnload = "Please rename this variable and add a unit test before merging the pull request.";
  await(llm.loadModel(model, true));
  add(underModel);
  add("lol yeah dinner at 8 works, see u there");
  clock.advance(LLMService::kIdleUnloadDelay);
  ASSERT_FALSE(llm.llamaCppEngine()) << "idle-unloaded";
  // After the idle unload the engine is gone, but the loaded model ID still names the model.
  ASSERT_EQ(llm.loadedModelID(), model);
  add(afterUnload);
  add("今日は天気がいいから散歩に行こう！");
  // Each sample records the space in effect when it was added: the first in the model's space, the
  // third in the text space.
  EXPECT_EQ(service.samples()[0].embeddingSpace, "model:" + model);
  EXPECT_EQ(service.samples()[2].embeddingSpace, StyleEmbeddingService::kTextVectorSpace);

  // Dictating while the model is unloaded.
  EXPECT_EQ(closest(underModel), "1. " + underModel);
  EXPECT_EQ(closest(afterUnload), "1. " + afterUnload);

  // Dictating once the model is back.
  await(llm.loadModel(model, true));
  ASSERT_TRUE(llm.llamaCppEngine());
  EXPECT_EQ(closest(afterUnload), "1. " + afterUnload);
  EXPECT_EQ(closest(underModel), "1. " + underModel);
  // A fresh service reads all four samples in the model's space and at its size, so the
  // re-embedded vectors were written to the file.
  StyleLearningService reread;
  ASSERT_EQ(reread.samples().size(), 4);
  for (const StyleSample& s : reread.samples()) {
    EXPECT_EQ(s.embeddingSpace, "model:" + model) << s.text.toStdString();
    ASSERT_TRUE(s.embedding);
    EXPECT_EQ(s.embedding->size(), test::TinyGgufModel{}.embedding);
  }

  // A samples file of an earlier version: vectors without their space.
  llm.unloadModel(true);
  // Each copied entry has its embeddingSpace key removed, so the file has vectors with no space
  // recorded.
  QJsonArray old;
  for (const StyleSample& s : {reread.samples()[0], reread.samples()[2]}) {
    QJsonObject entry = s.toJson().toObject();
    entry.remove("embeddingSpace");
    old.append(entry);
  }
  ASSERT_TRUE(test::writeFile(home.dataHome() + "/Parlwise/style_samples.json", QJsonDocument(old).toJson()));
  StyleLearningService earlier(StyleEmbeddingService::fromLanguageModel(llm));
  ASSERT_EQ(earlier.samples().size(), 2);
  EXPECT_FALSE(earlier.samples()[0].embeddingSpace);
  // Not simply the newest one.
  EXPECT_EQ(earlier.buildStyleReference(underModel, "en", 1).value().section('\n', 2, 2), "1. " + underModel);
}
