// The Core ML pipeline and engine over tiny programs: an encoder with the real feature names
// and shapes, and a decoder step that emits a scripted byte per position, so the text that
// comes out shows the prompt length, the segmenting of long recordings and the cut at the
// token budget. The engine's loading state, identifiers and folder checks follow.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>

#include "TestSupport.h"
#include "TinyCoreMLFiles.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLEngine.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLPipeline.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"

namespace parlwise {
namespace {

constexpr int64_t kHidden = 4, kMaxSeq = 512;

// Every byte is its own token, id = byte value; the two stop ids are special tokens.
void writeByteTokenizer(const QString& folder) {
  std::map<uint8_t, char32_t> symbol;
  // The table also reads plain bytes back; the byte-level symbol is the one that differs.
  for (const auto& [c, b] : Qwen3NativeTokenizer::unicodeToByteTable())
    if (!symbol.count(b) || c != b) symbol[b] = c;
  std::string vocab = "{";
  for (const auto& [b, c] : symbol) vocab += (b ? "," : "") + QString::asprintf("\"\\u%04x\": %d", unsigned(c), int(b)).toStdString();
  vocab += "}";
  const std::pair<const char*, std::string> files[] = {
      {"vocab.json", vocab},
      {"merges.txt", "#version: 0.2\n"},
      {"tokenizer_config.json", R"({"added_tokens_decoder": {"151643": {"content": "<|endoftext|>"}, "151645": {"content": "<|im_end|>"}}})"}};
  for (const auto& [name, content] : files) {
    QFile f(folder + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content.data(), qint64(content.size()));
  }
}

// input_features [1, 128, 3000] -> audio_embeds [1, 390, 4], the first values of the features.
std::string encoderProgram(const char* outputName = "audio_embeds") {
  return std::string(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 128, 3000]> input_features) {
            tensor<fp32, [1, 120, 13]> s = slice_by_size(x = input_features, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 120, 13]));
            tensor<fp32, [1, 390, 4]> )") + outputName + R"( = reshape(x = s, shape = tensor<int32, [3]>([1, 390, 4]));
        } -> ()" + outputName + R"();
})";
}

// The logits at position p pick schedule[p]; the cache passes through unchanged.
std::string decoderProgram(const std::vector<int32_t>& schedule) {
  std::string ids;
  for (int32_t id : schedule) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  return R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, 4]> inputs_embeds, tensor<int32, [1, 1]> position_id, tensor<fp32, [1, 1, 1, 512, 4]> past_k_all, tensor<fp32, [1, 1, 1, 512, 4]> past_v_all, tensor<fp32, [1, 1, 1, 512]> attn_mask) {
            tensor<int32, [1, 1]> t = gather(x = tensor<int32, [512]>([)" + ids + R"(]), indices = position_id, axis = int32(0));
            tensor<fp32, [1, 1, 151936]> logits = one_hot(indices = t, one_hot_vector_size = int32(151936), axis = int32(-1), on_value = fp32(1), off_value = fp32(0));
            tensor<fp32, [1, 1, 1, 512, 4]> new_k_all = add(x = past_k_all, y = fp32(0));
            tensor<fp32, [1, 1, 1, 512, 4]> new_v_all = add(x = past_v_all, y = fp32(0));
        } -> (logits, new_k_all, new_v_all);
})";
}

Qwen3CoreMLDecoderRunner::Dimensions tinyDimensions() {
  Qwen3CoreMLDecoderRunner::Dimensions d;
  d.hidden = kHidden;
  d.maxSequence = kMaxSeq;
  d.layers = 1;
  d.kvHeads = 1;
  d.headWidth = kHidden;
  return d;
}

struct Fixture {
  QTemporaryDir dir;

  Fixture() {
    writeByteTokenizer(dir.path());
    test::writeSafetensors(dir.filePath("model.safetensors"),
                           {{"thinker.model.embed_tokens.weight", {{kQwen3CoreMLVocabularySize, kHidden}, std::vector<float>(size_t(kQwen3CoreMLVocabularySize * kHidden), 0.25f)}}});
  }

  // `texts`: what the decoder writes from the last prompt position of a prompt of that length.
  std::shared_ptr<Qwen3ASRCoreMLPipeline> pipeline(const std::map<int64_t, std::string>& texts, const char* encoderOutput = "audio_embeds") {
    std::vector<int32_t> schedule(size_t(kMaxSeq), qwen3::kImEnd);
    for (const auto& [promptLength, text] : texts)
      for (size_t i = 0; i < text.size(); ++i) schedule[size_t(promptLength - 1) + i] = int32_t(uint8_t(text[i]));
    Qwen3CoreMLLocalLoader::Models models;
    models.encoder = coreml::Model::load(test::writeProgramFolder(dir.filePath("encoder.mlmodelc"), encoderProgram(encoderOutput)).toStdString());
    models.decoderStep = coreml::Model::load(test::writeProgramFolder(dir.filePath("decoder_step.mlmodelc"), decoderProgram(schedule)).toStdString());
    return std::make_shared<Qwen3ASRCoreMLPipeline>(Qwen3CoreMLModelSize::small06b, Qwen3NativeTokenizer::fromDirectory(dir.path().toStdString()),
                                                    std::make_unique<Qwen3CoreMLEmbedTokens>(Qwen3CoreMLEmbedTokens::TableShape{kQwen3CoreMLVocabularySize, kHidden}, dir.path()),
                                                    std::move(models), tinyDimensions());
  }
};

// The prompt length for `seconds` of audio with the language "en" and no context.
int64_t promptLength(const Qwen3ASRCoreMLPipeline& p, int64_t seconds) {
  return int64_t(p.buildPrompt(qwen3CoreMLAudioTokenCount(seconds * 100), "en", std::nullopt).ids.size());
}

// The same for a piece of `samples` samples (160 a frame).
int64_t promptLengthOfPiece(const Qwen3ASRCoreMLPipeline& p, size_t samples) {
  return int64_t(p.buildPrompt(qwen3CoreMLAudioTokenCount(int64_t(samples / 160)), "en", std::nullopt).ids.size());
}

std::vector<float> audioOfSamples(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.1f * float(std::sin(double(i) * 0.05));
  return s;
}

std::vector<float> audio(int64_t seconds) {
  std::vector<float> s(size_t(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.1f * float(std::sin(double(i) * 0.05));
  return s;
}

TEST(Qwen3ASRCoreMLPipeline, AudioTokensAndPromptLayout) {
  for (const auto& [frames, tokens] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {100, 13}, {205, 27}, {300, 39}, {1500, 195}, {4000, 390}})
    EXPECT_EQ(qwen3CoreMLAudioTokenCount(frames), tokens) << frames;
  Fixture f;
  const auto p = f.pipeline({});
  const qwen3::Prompt plain = p->buildPrompt(13, "", std::nullopt);
  EXPECT_EQ(plain.ids.size(), 29u);
  EXPECT_EQ(plain.audioStart, 9);
  EXPECT_EQ(plain.audioEnd, 22);
  // An empty context adds nothing; a given one goes between the system header and its end.
  EXPECT_EQ(p->buildPrompt(13, "", QString()).ids, plain.ids);
  EXPECT_EQ(p->buildPrompt(13, "", QStringLiteral("ab")).audioStart, 11);
  // The language piece is "language " and the code, between the assistant header and the marker.
  const std::vector<int32_t> language = Qwen3NativeTokenizer::fromDirectory(f.dir.path().toStdString()).encode("language en");
  const std::vector<int32_t> withLanguage = p->buildPrompt(13, "en", std::nullopt).ids;
  ASSERT_EQ(withLanguage.size(), plain.ids.size() + language.size());
  EXPECT_EQ(std::vector<int32_t>(withLanguage.end() - 1 - int64_t(language.size()), withLanguage.end() - 1), language);
  EXPECT_EQ(withLanguage.back(), qwen3::kAsrText);
}

TEST(Qwen3ASRCoreMLPipeline, PiecesAreEqualAndFitTheBudgetInTheDensestLanguage) {
  using Lengths = std::vector<size_t>;
  const struct {
    size_t samples;
    int64_t budget;
    Lengths pieces;
  } cases[] = {
      {0, 256, {}},
      {4799, 256, {}},  // under the 0.3 s gate: nothing to transcribe
      {4800, 256, {4800}},
      {16000, 256, {16000}},
      {119840, 256, {119840}},  // 7.49 s: 749 frames may generate 32 + 224 tokens
      {119841, 256, {59921, 59920}},
      {243200, 256, {81067, 81067, 81066}},  // 15.2 s: no 0.2 s piece of its own
      {240080, 256, {80027, 80027, 80026}},  // 15.005 s: no piece without a whole frame
      {16000, 4, {16000}},  // a tiny budget still goes in pieces of a second
      {1200000, 32000, {400000, 400000, 400000}},  // never more than the encoder's 30 s
  };
  for (const auto& c : cases)
    EXPECT_EQ(Qwen3ASRCoreMLPipeline::pieceLengths(c.samples, c.budget), c.pieces) << c.samples << " samples, budget " << c.budget;
  for (size_t samples : {size_t(16000), size_t(200000), size_t(480000), size_t(2000000)})
    for (const size_t piece : Qwen3ASRCoreMLPipeline::pieceLengths(samples, 256)) {
      const double seconds = double(piece) / 16000;
      EXPECT_LE(qwen3::kDensestTranscriptTokensPerSecond * seconds + 1, 256) << piece;
    }
}

TEST(Qwen3ASRCoreMLPipeline, LongRecordingsAreTranscribedInPiecesAndJoined) {
  Fixture f;
  auto probe = f.pipeline({});
  const int64_t one = promptLength(*probe, 1), five = promptLength(*probe, 5), seven = promptLength(*probe, 7);
  probe.reset();
  const auto p = f.pipeline({{one, "  one\n"}, {five, "<asr_text> five "}, {seven, "seven"}});
  struct Case {
    int64_t seconds;
    const char* language;  // codes of one length: the prompts, and so the scripted texts, stay the same
    QString text;
  };
  for (const Case& c : {Case{1, "en", "one"}, Case{7, "en", "seven"}, Case{15, "en", "five five five"}, Case{15, "ja", "fivefivefive"},
                        Case{15, "zh", "fivefivefive"}, Case{15, "ko", "five five five"}}) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s " + c.language);
    EXPECT_EQ(p->transcribe(audio(c.seconds), c.language, std::nullopt, 256), c.text);
  }
}

TEST(Qwen3ASRCoreMLPipeline, ShortRemaindersAndShortRecordingsAddNoWords) {
  Fixture f;
  auto probe = f.pipeline({});
  const int64_t none = promptLengthOfPiece(*probe, 80), fifth = promptLengthOfPiece(*probe, 3200);
  probe.reset();
  const struct {
    size_t samples;
    int64_t ghostAt;  // the prompt length of the remainder that must not be transcribed alone
    size_t piece;     // the length of the pieces it goes in instead
    QString text;
  } cases[] = {
      {3200, fifth, 0, ""},                           // 0.2 s: under the length gate
      {243200, fifth, 81067, "word word word"},       // 15.2 s
      {240080, none, 80027, "word word word"},        // 15 s and 80 samples: a prompt without audio
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    probe = f.pipeline({});
    std::map<int64_t, std::string> texts{{c.ghostAt, "ghost"}};
    if (c.piece) texts[promptLengthOfPiece(*probe, c.piece)] = "word";
    probe.reset();
    EXPECT_EQ(f.pipeline(texts)->transcribe(audioOfSamples(c.samples), "en", std::nullopt, 256), c.text);
  }
}

TEST(Qwen3ASRCoreMLPipeline, DenseSpeechComesBackWhole) {
  // 12 s at 28 tokens a second (Tamil spoken fast): 336 tokens, more than one budget of 256.
  Fixture f;
  auto probe = f.pipeline({});
  const int64_t six = promptLength(*probe, 6);
  probe.reset();
  const std::string half(168, 'x');
  EXPECT_EQ(f.pipeline({{six, half}})->transcribe(audio(12), "en", std::nullopt, 256).toStdString(), half + " " + half);
}

TEST(Qwen3ASRCoreMLPipeline, BudgetCutInsideACharacterKeepsTheText) {
  Fixture f;
  auto probe = f.pipeline({});
  const int64_t length = promptLength(*probe, 1);
  probe.reset();
  const auto p = f.pipeline({{length, "h\xC3\xA9\xE6\x97\xA5"}});  // "hé日"
  struct Case {
    int64_t budget;
    QString text;
  };
  for (const Case& c : {Case{3, QString::fromUtf8("hé")}, Case{4, QString::fromUtf8("hé")}, Case{5, QString::fromUtf8("hé")},
                        Case{6, QString::fromUtf8("hé日")}, Case{2, "h"}}) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(p->transcribe(audio(1), "en", std::nullopt, c.budget), c.text);
  }
}

TEST(Qwen3ASRCoreMLPipeline, MissingEncoderOutputAndOverlongPromptsFail) {
  Fixture f;
  try {
    f.pipeline({}, "embeds")->transcribe(audio(1), "en", std::nullopt, 8);
    ADD_FAILURE() << "transcribed";
  } catch (const CoreMLPipelineError& e) {
    EXPECT_EQ(e.code(), CoreMLPipelineErrorCode::encoderOutputMissing);
    EXPECT_EQ(e.description(), QStringLiteral("Encoder mlpackage の出力 'audio_embeds' が見つかりません"));
  }
  // A budget that leaves the prompt no room is still the runner's error.
  EXPECT_THROW(f.pipeline({})->transcribe(audio(15), "en", std::nullopt, 500), DecoderRunnerError);
  EXPECT_EQ(CoreMLPipelineError::unexpectedMelShape({80, 412}).description(), QStringLiteral("Unexpected mel shape: [80, 412] (期待: [128, T_mel])"));
}

// ---------------------------------------------------------------------------------------------
// The engine

template <typename T>
std::pair<std::optional<T>, QString> await(QCoro::Task<T> task) {
  std::optional<T> value;
  QString error;
  bool done = false;
  auto run = [&]() -> QCoro::Task<> {
    try {
      value = co_await std::move(task);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    done = true;
  };
  auto running = run();
  EXPECT_TRUE(test::waitUntil([&] { return done; }));
  return {value, error};
}

QCoro::Task<bool> finished(QCoro::Task<> task) {
  co_await std::move(task);
  co_return true;
}

TEST(Qwen3ASRCoreMLPipeline, AFailedDownloadReadsLikeTheOtherQwen3Engines) {
  test::TemporaryHome home;
  test::ScopedEnvironmentVariable cache("QWEN3_CACHE_DIR", (home.cacheHome() + "/qwen3").toUtf8());
  test::ScopedEnvironmentVariable hub("HF_ENDPOINT", QByteArray("http://127.0.0.1:9/"));  // nothing listens there
  const QString coreML = await(Qwen3ASRCoreMLPipeline::loadFromLocalCache(Qwen3CoreMLModelSize::small06b)).second;
  const QString mlx = await(Qwen3ASRPipeline::load("mlx-community/Qwen3-ASR-0.6B-4bit")).second;
  for (const auto& [text, repository] : {std::pair{coreML, QString("Qwen/Qwen3-ASR-0.6B")}, std::pair{mlx, QString("mlx-community/Qwen3-ASR-0.6B-4bit")}}) {
    const QString shape = "Failed to download: " + repository + ": ";
    EXPECT_TRUE(text.startsWith(shape)) << text.toStdString();
    EXPECT_GT(text.size(), shape.size()) << "the cause follows";
  }
}

TEST(Qwen3ASRCoreMLEngine, LoadsTranscribesAndKeepsTheLastModelOnFailure) {
  Fixture f;
  auto probe = f.pipeline({});
  const int64_t length = promptLength(*probe, 1);
  probe.reset();
  std::shared_ptr<const Qwen3ASRCoreMLPipeline> ready = f.pipeline({{length, "ok"}});
  bool fail = false;
  Qwen3ASRCoreMLEngine engine([&](Qwen3CoreMLModelSize, Qwen3ASRCoreMLPipeline::Progress progress) -> QCoro::Task<std::shared_ptr<const Qwen3ASRCoreMLPipeline>> {
    if (fail) throw CoreMLLoaderError(CoreMLLoaderErrorCode::mlpackageNotFound, "missing package");
    progress("Ready", 1.0);
    co_return ready;
  });

  EXPECT_EQ(await(finished(engine.load("Qwen3-ASR-CoreML-0.6B"))).second,
            "Unknown CoreML model id: Qwen3-ASR-CoreML-0.6B (受付: qwen3-asr-coreml-0.6b / qwen3-asr-coreml-1.7b)");
  EXPECT_FALSE(engine.isLoading());
  EXPECT_EQ(await(engine.transcribe(audio(1), "en")).second, "Model is not loaded. Call load() first.");

  EXPECT_TRUE(await(finished(engine.load("qwen3-asr-coreml-0.6b"))).first.has_value());
  EXPECT_EQ(engine.loadedModelLabel(), "0.6B INT8 (ANE)");
  EXPECT_EQ(engine.progress(), 1.0);
  EXPECT_FALSE(engine.isLoading());
  EXPECT_EQ(await(engine.transcribe(audio(1), "en")).first, QString("ok"));

  fail = true;
  EXPECT_EQ(await(finished(engine.load("qwen3-asr-coreml-1.7b"))).second, "missing package");
  EXPECT_EQ(engine.error(), QString("missing package"));
  EXPECT_EQ(engine.loadedModelLabel(), "0.6B INT8 (ANE)");
  EXPECT_EQ(await(engine.transcribe(audio(1), "en")).first, QString("ok"));

  engine.unload();
  EXPECT_EQ(engine.loadedModelLabel(), "");
  EXPECT_EQ(engine.progress(), 0.0);
  EXPECT_EQ(await(engine.transcribe(audio(1), "en")).second, "Model is not loaded. Call load() first.");
}

TEST(Qwen3ASRCoreMLEngine, ModelFoldersArePresentOnlyWithBothPackages) {
  test::TemporaryHome home;
  Qwen3ASRCoreMLEngine engine;
  const QString id = "qwen3-asr-coreml-0.6b";
  const std::optional<QString> folder = Qwen3ASRCoreMLEngine::modelDirectory(id);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(Qwen3ASRCoreMLEngine::modelDirectory("qwen3-asr-coreml-2b"));
  QDir().mkpath(*folder + "/encoder.mlpackage");
  EXPECT_FALSE(engine.isModelDownloaded(id));
  ASSERT_TRUE(QFile::link(*folder + "/nowhere", *folder + "/decoder_step.mlpackage"));
  EXPECT_FALSE(engine.isModelDownloaded(id));  // a link to nowhere
  QFile::remove(*folder + "/decoder_step.mlpackage");
  QDir().mkpath(*folder + "/decoder_step.mlpackage");
  EXPECT_TRUE(engine.isModelDownloaded(id));
  EXPECT_FALSE(engine.isModelDownloaded("qwen3-asr-coreml-2b"));
  EXPECT_NO_THROW(engine.deleteModel("qwen3-asr-coreml-2b"));
  engine.deleteModel(id);
  EXPECT_FALSE(QFileInfo::exists(*folder));
  EXPECT_NO_THROW(engine.deleteModel(id));
}

}  // namespace
}  // namespace parlwise
