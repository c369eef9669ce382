// The Qwen3 tokenizer: loading rules and pre-tokenisation on small folders, then the real Qwen3
// vocabulary checked against the tokenizer package's own encoder and decoder (run with node).
#include "ml/qwen3/Qwen3NativeTokenizer.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace parlwise {
namespace {

using Ids = std::vector<int32_t>;

// ---------------------------------------------------------------------------------------------
// Small folders

class TokenizerFolder {
 public:
  // Writes in binary so bytes pass through unchanged. The temporary stream closes at the end of
  // the statement, so the file is complete before load, and returning *this lets calls chain.
  TokenizerFolder& file(const std::string& name, const std::string& content) {
    std::ofstream(path() / name, std::ios::binary) << content;
    return *this;
  }
  std::filesystem::path path() const { return dir_.path().toStdString(); }
  Qwen3NativeTokenizer load() const { return Qwen3NativeTokenizer::fromDirectory(path()); }

 private:
  // The folder and its files are removed when the TokenizerFolder is destroyed.
  QTemporaryDir dir_;
};

// Keys are in byte-level form, where Ġ marks a space and Ċ a line feed. Single letters, the pieces
// of "user" and the characters <, | and > let marker text encode as plain pieces when special
// tokens are off.
const std::string kSmallVocab =
    R"({"a": 1, "b": 2, "x": 3, "y": 4, "h": 5, "i": 6, "\u0120": 7, "\u0120b": 8, "\u010a": 9,
        "hi": 10, "\u010ahi": 11, "<|im_start|>": 20, "<|im_end|>": 21, "<|im": 22, "user": 23,
        "u": 24, "s": 25, "e": 26, "r": 27, "us": 28, "er": 29, "<": 30, "|": 31, ">": 32})";
// The first line is a version header. The rest are merges in rank order, building Ġb, hi, Ċhi, and
// finally user from us and er.
const std::string kSmallMerges = "#version: 0.2\n\xC4\xA0 b\nh i\n\xC4\x8A hi\nu s\ne r\nus er\n";

// A missing vocab.json is unreadable and malformed contents are invalidFormat. Each file is
// written only when its text is non-empty.
TEST(Qwen3NativeTokenizer, FileProblemsAreTypedErrors) {
  struct Case {
    const char* name;
    std::string vocab;  // empty: no vocab.json at all
    std::string merges;
    Qwen3TokenizerErrorCode code;
    const char* description;  // empty: not checked
  };
  const std::vector<Case> cases{
      {"no vocab.json", "", "", Qwen3TokenizerErrorCode::unreadable, ""},
      {"vocab not JSON", "{\"a\": ", "", Qwen3TokenizerErrorCode::invalidFormat, ""},
      {"vocab a list", "[1, 2]", "", Qwen3TokenizerErrorCode::invalidFormat,
       "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"vocab of strings", R"({"a": "1"})", "", Qwen3TokenizerErrorCode::invalidFormat,
       "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"merges not UTF-8", R"({"a": 1})", "#v\n\xFF\xFE a\n", Qwen3TokenizerErrorCode::invalidFormat, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenizerFolder folder;
    if (!c.vocab.empty()) folder.file("vocab.json", c.vocab);
    if (!c.merges.empty()) folder.file("merges.txt", c.merges);
    try {
      folder.load();
      ADD_FAILURE() << "loaded";
    } catch (const Qwen3TokenizerError& e) {
      EXPECT_EQ(e.code(), c.code);
      // An empty description means only the generic prefix is checked, and only for format errors.
      if (*c.description) {
        EXPECT_EQ(e.description().toStdString(), c.description);
      } else if (c.code == Qwen3TokenizerErrorCode::invalidFormat) {
        EXPECT_TRUE(e.description().startsWith("Invalid tokenizer format: ")) << e.what();
      }
    }
  }
}

// Keys must read as integers, and a leading plus is accepted. An entry without content or with a
// non-numeric key is skipped. A config that is not JSON leaves only the vocabulary. A single
// non-object value discards every added token, even the well-formed ones.
TEST(Qwen3NativeTokenizer, AddedTokensComeOnlyFromWellFormedEntries) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::optional<int32_t>>>>> cases{
      {R"({"added_tokens_decoder": {"40": {"content": "<|x|>"}, "+41": {"content": "<asr_text>"},
          "1": {"content": "A"}, "nope": {"content": "<|n|>"}, "42": {"special": true}}})",
       {{"<|x|>", 40}, {"<asr_text>", 41}, {"A", 1}, {"<|n|>", std::nullopt}}},
      {"not json at all", {{"a", 1}, {"<|x|>", std::nullopt}}},
      {R"({"added_tokens_decoder": {"40": {"content": "<|x|>"}, "41": "flat"}})", {{"<|x|>", std::nullopt}}},
  };
  for (const auto& [config, expectations] : cases) {
    SCOPED_TRACE(config);
    TokenizerFolder folder;
    const Qwen3NativeTokenizer tokenizer =
        folder.file("vocab.json", kSmallVocab).file("merges.txt", kSmallMerges).file("tokenizer_config.json", config).load();
    for (const auto& [token, id] : expectations) EXPECT_EQ(tokenizer.tokenId(token), id) << token;
  }
  TokenizerFolder folder;
  const auto tokenizer = folder.file("vocab.json", kSmallVocab)
                             .file("tokenizer_config.json", R"({"added_tokens_decoder": {"1": {"content": "A"}}})")
                             .load();
  EXPECT_EQ(tokenizer.decode(Ids{1, 2}), "Ab");  // the added token replaced the vocabulary's id 1
}

// Each space, line feed or tab begins a new word unless it opens the text. Words are returned in
// byte-level form.
TEST(Qwen3NativeTokenizer, PreTokenisationSplitsOnlyBeforeSpacesLineFeedsAndTabs) {
  TokenizerFolder folder;
  const auto tokenizer = folder.file("vocab.json", kSmallVocab).file("merges.txt", kSmallMerges).load();
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases{
      {"a  b", {"a", "\xC4\xA0", "\xC4\xA0" "b"}},
      {"Hello, world!", {"Hello,", "\xC4\xA0world!"}},
      {"line\n", {"line", "\xC4\x8A"}},
      {"x\r\ny", {"x\xC4\x8D\xC4\x8Ay"}},  // CR LF is one character, not a separator
      {"\ttab", {"\xC4\x89tab"}},
      // A space carrying a combining mark is no separator: it joins the word.
      {"e\xCC\x81 \xCC\x81", {"e\xC3\x8C\xC4\xA3\xC4\xA0\xC3\x8C\xC4\xA3"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(tokenizer.preTokenize(text), words) << text;
}

TEST(Qwen3NativeTokenizer, EncodesWithAndWithoutSpecialTokens) {
  TokenizerFolder folder;
  const auto tokenizer = folder.file("vocab.json", kSmallVocab).file("merges.txt", kSmallMerges).load();
  const std::string chat = "<|im_start|>user\nhi<|im_end|>";
  // With special tokens on, markers match as whole ids and the text between them is BPE-encoded:
  // "user" merges to 23, and the line feed plus "hi" becomes 11.
  EXPECT_EQ(tokenizer.encode(chat, true), (Ids{20, 23, 11, 21}));
  // A marker straight after text, and markers next to each other, are still found.
  EXPECT_EQ(tokenizer.encode("a<|im_end|><|im_start|>", true), (Ids{1, 21, 20}));
  EXPECT_EQ(tokenizer.encode("", true), Ids{});
  // Off, the markers are plain text: pieces without an entry vanish, the rest stay.
  const Ids plain = tokenizer.encode("<|im_end|>");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 21), 0);
  EXPECT_EQ(plain.front(), 30);
  EXPECT_EQ(tokenizer.encode("a  b"), (Ids{1, 7, 8}));
  // Longer markers are listed first, so a marker wins over any shorter one sharing its prefix.
  ASSERT_EQ(tokenizer.specialTokens().front().first, "<|im_start|>");  // longest first

  // Without merges.txt the tokenizer still loads.
  TokenizerFolder noMerges;
  const auto characters = noMerges.file("vocab.json", kSmallVocab).load();
  EXPECT_EQ(characters.encode("abz"), (Ids{1, 2}));  // one id per character, none for "z"
}

TEST(Qwen3NativeTokenizer, DecodeDropsTurnMarkersKeepsAngleMarkersAndTrimsOnlySpaces) {
  TokenizerFolder folder;
  const auto tokenizer = folder.file("vocab.json", kSmallVocab)
                             .file("merges.txt", kSmallMerges)
                             .file("tokenizer_config.json",
                                   R"({"added_tokens_decoder": {"50": {"content": "<asr_text>"},
                                       "51": {"content": "\u00e6\u0122"}, "52": {"content": "\t"}}})")
                             .load();
  // Ids 20 and 21 are dropped, and Ġb decodes to " b". In the second case the angle marker stays,
  // while the spaces from the leading and trailing Ġ pieces are trimmed.
  const std::vector<std::pair<Ids, std::string>> cases{
      {{20, 10, 8, 21}, "hi b"},
      {{7, 50, 7, 10, 7}, "<asr_text> hi"},
      {{9, 10, 9}, "\nhi\n"},         // line feeds survive the trim
      {{52, 10, 52}, "hi"},           // tabs do not
      {{10, 51}, "hi\xEF\xBF\xBD"},   // a cut CJK character: the text stays, the rest is U+FFFD
      {{999, 10}, "hi"},              // unknown ids produce nothing
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(tokenizer.decode(ids), text);
}

// ---------------------------------------------------------------------------------------------
// The real Qwen3 vocabulary

QString tokenizerPackage() { return qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE"); }

// The package is converted into a folder of tokenizer files once per suite, and one tokenizer is
// shared by every test.
class RealVocabulary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(QFile::exists(tokenizerPackage() + "/models/tokenizer.json"))
        << "the Qwen3 tokenizer package is missing at " << tokenizerPackage().toStdString()
        << ": run scripts/install-deps.sh";
    // Held on the heap so the folder outlives SetUpTestSuite and goes away only in
    // TearDownTestSuite.
    folder_ = new QTemporaryDir;
    QByteArray output;
    ASSERT_EQ(test::runCommand("/usr/bin/python3",
                               {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py",
                                tokenizerPackage(), folder_->path()},
                               &output, 120000),
              0)
        << output.toStdString();
    tokenizer_ = new Qwen3NativeTokenizer(Qwen3NativeTokenizer::fromDirectory(folder_->path().toStdString()));
  }
  // A failed assertion in SetUpTestSuite leaves tokenizer_ null; this check fails each test
  // instead of letting it dereference the null pointer.
  void SetUp() override { ASSERT_NE(tokenizer_, nullptr); }
  static void TearDownTestSuite() {
    // The tokenizer is deleted before the folder it was loaded from.
    delete tokenizer_;
    delete folder_;
  }

  // The package's encodings of `texts` and decodings of `idLists`, special tokens skipped.
  static std::pair<std::vector<Ids>, std::vector<std::string>> reference(const QStringList& texts,
                                                                        const std::vector<Ids>& idLists) {
    QJsonArray decode;
    for (const Ids& ids : idLists) {
      QJsonArray list;
      for (int32_t id : ids) list.append(id);
      decode.append(list);
    }
    // One round trip through node. request.json carries both lists, and result.json returns
    // encoded and decoded in the same order.
    const QString request = folder_->filePath("request.json"), result = folder_->filePath("result.json");
    QFile out(request);
    // EXPECT rather than ASSERT, because the function returns a value; on failure the lists come
    // back short or empty.
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(QJsonObject{{"encode", QJsonArray::fromStringList(texts)}, {"decode", decode}}).toJson());
    out.close();
    QByteArray output;
    const QString script = qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3/qwen3_reference_tokenizer.js";
    // NODE_PATH points two directories above the package so node resolves modules from there.
    qputenv("NODE_PATH", QDir::cleanPath(tokenizerPackage() + "/../..").toLocal8Bit());
    EXPECT_EQ(test::runCommand("node", {script, request, result}, &output, 120000), 0) << output.toStdString();
    QFile in(result);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(in.readAll()).object();
    std::vector<Ids> encoded;
    for (const auto& list : json["encoded"].toArray()) {
      encoded.emplace_back();
      for (const auto& id : list.toArray()) encoded.back().push_back(id.toInt());
    }
    std::vector<std::string> decoded;
    for (const auto& text : json["decoded"].toArray()) decoded.push_back(text.toString().toStdString());
    return {encoded, decoded};
  }

  static QTemporaryDir* folder_;
  static Qwen3NativeTokenizer* tokenizer_;
};

QTemporaryDir* RealVocabulary::folder_ = nullptr;
Qwen3NativeTokenizer* RealVocabulary::tokenizer_ = nullptr;

// Scripts, combining forms, emoji sequences, ligatures and control characters, many of which span
// several byte-level tokens.
const QStringList kMultilingual{
    "我们今天去公园散步。",
    "東京は今日も晴れです",
    "안녕하세요 여러분",
    "مرحبا بالعالم، كيف حالك؟",
    "नमस्ते दुनिया",
    "Привет, как дела?",
    "Crème brûlée à la française",
    "👍🏽 and 👨‍👩‍👧 ok 🎉",
    "𠜎𠜱𠝹𠱓",  // rare ideographs: no whole-character tokens, byte pieces only
    "ǅ ẞ ﬁ ⅷ",
    "Tabs\tand\nnew lines",
};

TEST_F(RealVocabulary, DecodesMultilingualTextLikeThePackagesDecoder) {
  const auto [encoded, ignored] = reference(kMultilingual, {});
  ASSERT_EQ(encoded.size(), static_cast<size_t>(kMultilingual.size()));
  // Every prefix of every encoding: the cuts land inside characters that span several tokens.
  std::vector<Ids> cuts;
  for (const Ids& ids : encoded)
    for (size_t n = 1; n <= ids.size(); ++n) cuts.emplace_back(ids.begin(), ids.begin() + static_cast<long>(n));
  // The second call carries no texts, so only the package's decoder runs.
  const auto [unused, decoded] = reference({}, cuts);
  ASSERT_EQ(decoded.size(), cuts.size());
  int replaced = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    std::string theirs = decoded[i];
    // The package's output is trimmed of spaces and tabs at both ends. An all-blank string becomes
    // empty, since both finds return npos.
    theirs.erase(0, theirs.find_first_not_of(" \t"));
    theirs.erase(theirs.find_last_not_of(" \t") + 1);
    EXPECT_EQ(tokenizer_->decode(cuts[i]), theirs) << "cut " << i;
    // Counts the cuts whose reference text holds U+FFFD, that is, cuts that split a character.
    replaced += theirs.find("\xEF\xBF\xBD") != std::string::npos;
  }
  EXPECT_GT(replaced, 0) << "no cut landed inside a character";
  // Whole encodings must give back the exact text.
  for (int i = 0; i < kMultilingual.size(); ++i)
    EXPECT_EQ(tokenizer_->decode(encoded[static_cast<size_t>(i)]), kMultilingual[i].toStdString());
}

TEST_F(RealVocabulary, EncodesLikeThePackageWhereThePreTokenisersAgree) {
  // Punctuation and digits stay inside their word here and the package splits them off, yet on
  // this vocabulary BPE finds the same pieces.
  const QStringList agreeing{"language English", "language Chinese", "language Japanese", "language German",
                             "hello world", "我们今天去公园散步", "日本語、テスト。", "Crème brûlée", "Привет мир",
                             "Hello, world!", "in 2024, twice.", "don't stop", "(hello)", "x=1+2", "abc123def",
                             "https://example.com/a?b=c"};
  // Each text is compared as a whole. Multilingual texts, where the pre-tokenisers can differ, are
  // held only to round-tripping.
  const auto [expected, ignored] = reference(agreeing, {});
  for (int i = 0; i < agreeing.size(); ++i)
    EXPECT_EQ(tokenizer_->encode(agreeing[i].toStdString()), expected[static_cast<size_t>(i)]) << agreeing[i].toStdString();
  for (const QString& text : kMultilingual)
    EXPECT_EQ(tokenizer_->decode(tokenizer_->encode(text.toStdString())), text.toStdString());
}

TEST_F(RealVocabulary, RunsOfSpacesAndLineFeedsSplitPerCharacter) {
  // Every space and line feed starts a word of its own, so runs of them never become the
  // package's run tokens ("ĠĠ" 256, "ĊĊ" 271).
  const std::vector<std::pair<std::string, Ids>> cases{{"hello   world", {14990, 220, 220, 1879}},
                                                       {"a\n\nb", {64, 198, 198, 65}}};
  QStringList texts;
  for (const auto& c : cases) texts << QString::fromStdString(c.first);
  const auto [package, ignored] = reference(texts, {});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tokenizer_->encode(cases[i].first), cases[i].second);
    // The package must give different ids, so the divergence described above really occurs.
    EXPECT_NE(package[i], cases[i].second);
    // The per-character pieces still decode back to the original text.
    EXPECT_EQ(tokenizer_->decode(cases[i].second), cases[i].first);
  }
}

TEST_F(RealVocabulary, GivesTheRecognitionPromptsIds) {
  const std::vector<std::pair<std::string, int32_t>> fixed{
      {"<|im_start|>", 151644}, {"<|im_end|>", 151645}, {"<|endoftext|>", 151643},
      {"\xC4\x8A", 198}, {"system", 8948}, {"user", 872}, {"assistant", 77091}};
  // These are the ids of the markers and words that the prompt uses.
  for (const auto& [token, id] : fixed) EXPECT_EQ(tokenizer_->tokenId(token), id) << token;
  EXPECT_EQ(tokenizer_->encode("system"), Ids{8948});
  EXPECT_EQ(tokenizer_->encode("user"), Ids{872});
  EXPECT_EQ(tokenizer_->encode("assistant"), Ids{77091});
  EXPECT_EQ(tokenizer_->encode("\n"), Ids{198});
  // "language English" splits into two pieces.
  EXPECT_EQ(tokenizer_->encode("language English"), (Ids{11528, 6364}));

  const std::string chat = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n";
  // These are the ids that open the prompt built with no context.
  EXPECT_EQ(tokenizer_->encode(chat, true), (Ids{151644, 8948, 198, 151645, 198, 151644, 872, 198}));
  // Turn markers vanish, while the angle marker 151667 decodes as text.
  EXPECT_EQ(tokenizer_->decode(Ids{151644, 77091, 198, 11528, 6364, 151667, 151645}), "assistant\nlanguage English<think>");
}

}  // namespace
}  // namespace parlwise
