// The Cohere SentencePiece vocabulary: models trained by spm_train, hand-made files for the
// decoding rules, and truncated or lying files.
#include "asr/cohere/CohereTokenizer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace parlwise {
namespace {

namespace fs = std::filesystem;

// Protobuf base-128 encoding, low 7 bits first, with the high bit set while more bytes follow. For
// example, 300 gives 0xAC 0x02, and 0 gives one zero byte because the loop body runs once.
std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(char(b | (v ? 0x80 : 0)));
  } while (v);
  return out;
}

// One vocabulary entry: a length-prefixed piece string (field 1, tag 0x0a) and a fixed32 score of
// zero (field 2, tag 0x15), wrapped as a length-prefixed field 1 of the model.
std::string entry(const std::string& piece) {
  const std::string inner = "\x0a" + varint(piece.size()) + piece + std::string("\x15\0\0\0\0", 5);
  return "\x0a" + varint(inner.size()) + inner;
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A piece's index is its id. "<0xZZ>" and "<0x4>" are not well-formed byte pieces and must decode
// as plain text.
const std::vector<std::string> kPieces{"<unk>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|de|>",
                                       "<|nopnc|>", "\xE2\x96\x81Hello", "\xE2\x96\x81world", ".", "<0xE3>",
                                       "<0x81>", "<0x82>", "\xE2\x96\x81" "a", "<0xZZ>", "<0x4>", "<|startofcontext|>",
                                       "<|emo:undefined|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|pnc|>",
                                       "<|spk0|>"};

// QTemporaryDir cannot be copied, so helpers hand the folder out through a unique_ptr; the
// directory lives as long as that pointer.
struct Folder {
  QTemporaryDir tmp;
  fs::path path() const { return tmp.path().toStdString(); }
};

// extra is appended after the valid entries, so a broken tail is the only fault. No
// tokenizer_config.json is written unless config is given.
std::unique_ptr<Folder> handMade(const std::string& extra = {}, const std::string& config = {}) {
  auto f = std::make_unique<Folder>();
  std::string bytes;
  for (const auto& p : kPieces) bytes += entry(p);
  writeFile(f->path() / "tokenizer.model", bytes + extra);
  if (!config.empty()) writeFile(f->path() / "tokenizer_config.json", config);
  return f;
}

// Returns kPieces.size() for a piece not in the list.
int32_t id(const std::string& piece) { return int32_t(std::find(kPieces.begin(), kPieces.end(), piece) - kPieces.begin()); }

TEST(CohereTokenizer, DecodesPiecesBytesAndSpecialTokens) {
  // bos_token is given as a number to check that a non-string value is ignored.
  auto f = handMade({}, R"({"additional_special_tokens": ["<|spk0|>"], "bos_token": 7})");
  const CohereTokenizer tok(f->path());
  struct Case {
    std::vector<int32_t> ids;
    bool skip;
    std::string text;
  };
  const std::vector<Case> cases{
      {{id("\xE2\x96\x81Hello"), id("\xE2\x96\x81world"), id(".")}, true, "Hello world."},
      {{id("<0xE3>"), id("<0x81>"), id("<0x82>"), id("\xE2\x96\x81" "a")}, true, "\xE3\x81\x82 a"},
      {{id("<0xE3>"), id("<0x81>"), id("<0x82>")}, true, "\xE3\x81\x82"},
      {{id("<0xE3>"), id("."), id("\xE2\x96\x81Hello")}, true, ". Hello"},  // a lone lead byte is dropped
      {{id("<0xZZ>"), id("<0x4>")}, true, "<0xZZ><0x4>"},
      {{id("<|endoftext|>"), id("<|spk0|>"), id("."), -1, 999}, true, "."},
      {{id("<|endoftext|>"), id("<|spk0|>")}, false, "<|endoftext|><|spk0|>"},
  };
  for (const Case& c : cases) EXPECT_EQ(tok.decode(c.ids, c.skip), c.text);
  // A bos_token that is no string keeps the default, so all five are special.
  EXPECT_EQ(tok.specialTokenIds(), (std::set<int32_t>{0, 1, 2, 3, id("<|spk0|>")}));
}

TEST(CohereTokenizer, BuildsTheNinePositionPrompt) {
  auto f = handMade();
  const CohereTokenizer tok(f->path());
  // With "de" and punctuation off, the language token fills both positions 3 and 4.
  const auto de = tok.buildPromptTokens("de", false);
  ASSERT_EQ(de.size(), 9u);
  EXPECT_EQ(de, (std::vector<int32_t>{id("<|startofcontext|>"), id("<|startoftranscript|>"), id("<|emo:undefined|>"),
                                      id("<|de|>"), id("<|de|>"), id("<|nopnc|>"), id("<|noitn|>"),
                                      id("<|notimestamp|>"), id("<|nodiarize|>")}));
  const auto en = tok.buildPromptTokens("en", true);
  // The hand-made vocabulary has no "<|en|>", so both language positions hold -1.
  EXPECT_EQ(en[3], -1);
  EXPECT_EQ(en[4], -1);
  EXPECT_EQ(en[5], id("<|pnc|>"));
}

TEST(CohereTokenizer, EntriesWithoutTextKeepTheirPosition) {
  auto f = std::make_unique<Folder>();
  // An entry of five bytes holding only the score field; it still takes id 0.
  const std::string noText = "\x0a\x05\x15" + std::string(4, '\0');
  writeFile(f->path() / "tokenizer.model", noText + entry("\xff\xfe") + entry("\xE2\x96\x81ok"));
  const CohereTokenizer tok(f->path());
  // The entry without text and the one after it still count, putting the last piece at id 2.
  EXPECT_EQ(tok.idOf("\xE2\x96\x81ok"), 2);
  // Ids 0 and 1 add nothing to the decoded text.
  EXPECT_EQ(tok.decode({0, 1, 2}, true), "ok");
}

TEST(CohereTokenizer, RejectsMissingTruncatedAndLyingFiles) {
  QTemporaryDir empty;
  try {
    CohereTokenizer tok(empty.path().toStdString());
    FAIL();
  } catch (const CohereTokenizerError& e) {
    EXPECT_EQ(e.code(), CohereTokenizerErrorCode::fileNotFound);
    EXPECT_EQ(e.description(), "Tokenizer file not found: tokenizer.model");
  }
  const std::vector<std::string> broken{
      "\x0a\xff\xff\xff\xff\x0f",          // an entry claiming 4 GB
      "\x0a\x10\x0a\x05" "ab",             // an entry running past the end
      "\x0a\x06\x0a\x20" "abcd",           // a piece running past its entry
      "\x0a\x80",                          // a truncated length
      std::string("\x11\x01\x02", 3),      // a fixed 64-bit field cut short
  };
  // Each broken tail follows the complete hand-made vocabulary, so the rejection comes from the
  // tail alone.
  for (const std::string& tail : broken) {
    auto f = handMade(tail);
    try {
      CohereTokenizer tok(f->path());
      FAIL() << "accepted a broken file";
    } catch (const CohereTokenizerError& e) {
      EXPECT_EQ(e.code(), CohereTokenizerErrorCode::invalidFormat);
      EXPECT_TRUE(e.description().startsWith("Invalid tokenizer format: "));
    }
  }
}

// A model trained by spm_train with byte fallback and the prompt's user symbols decodes every id
// sequence exactly as spm_decode does.
TEST(CohereTokenizer, MatchesSentencePieceOnATrainedModel) {
  // spm_train and spm_decode must be on PATH; the test fails if training does not finish within
  // two minutes.
  QTemporaryDir dir;
  const QString corpus = dir.filePath("corpus.txt");
  {
    std::ofstream out(corpus.toStdString());
    for (int i = 0; i < 40; ++i)
      out << "the quick brown fox jumps over the lazy dog " << i << "\nHello world, this is dictation.\n"
          << "Grüße aus München, ça va très bien.\n";
  }
  // spm_train gives user-defined symbols the ids right after <unk> (0) and <pad> (1), so these
  // eleven take ids 2 to 12.
  const QStringList symbols{"<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
                            "<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>",
                            "<|nodiarize|>"};
  QProcess train;
  train.start("spm_train", {"--input=" + corpus, "--model_prefix=" + dir.filePath("tokenizer"), "--vocab_size=310",
                            "--byte_fallback=true", "--character_coverage=0.98", "--pad_id=1", "--unk_id=0",
                            "--bos_id=-1", "--eos_id=-1", "--user_defined_symbols=" + symbols.join(',')});
  ASSERT_TRUE(train.waitForFinished(120000));
  ASSERT_EQ(train.exitCode(), 0) << train.readAllStandardError().toStdString();

  const CohereTokenizer tok(dir.path().toStdString());
  // The vocabulary size passed to spm_train, with every piece kept.
  EXPECT_EQ(tok.idToToken().size(), 310u);
  EXPECT_EQ(tok.idOf("<pad>"), 1);
  const auto prompt = tok.buildPromptTokens("en", true);
  // Every prompt token is among the trained symbols, so none falls back to -1.
  for (int32_t p : prompt) EXPECT_GE(p, 0);

  std::mt19937 rng(5);
  // Ids 13 to 309 skip <unk>, <pad> and the eleven user symbols.
  std::uniform_int_distribution<int32_t> pick(2 + int32_t(symbols.size()), 309);
  QString idLines;
  std::vector<std::vector<int32_t>> sequences;
  for (int s = 0; s < 30; ++s) {
    // Sequence lengths cycle from 3 to 9 ids.
    std::vector<int32_t> ids(size_t(3 + s % 7));
    for (auto& v : ids)
      do v = pick(rng);  // byte pieces apart: the two differ on runs that are no valid UTF-8
      while (tok.idToToken().at(v).rfind("<0x", 0) == 0);
    QStringList words;
    for (int32_t v : ids) words << QString::number(v);
    idLines += words.join(' ') + '\n';
    sequences.push_back(ids);
  }
  QProcess decode;
  // spm_decode reads one space-separated id sequence per line and writes one decoded line for
  // each.
  decode.start("spm_decode", {"--model=" + dir.filePath("tokenizer.model"), "--input_format=id"});
  decode.write(idLines.toUtf8());
  decode.closeWriteChannel();
  ASSERT_TRUE(decode.waitForFinished(60000));
  const QStringList expected = QString::fromUtf8(decode.readAllStandardOutput()).split('\n');
  for (size_t s = 0; s < sequences.size(); ++s) {
    // trimmed() removes surrounding whitespace from each output line before it is compared.
    const std::string want = expected[qsizetype(s)].trimmed().toStdString();
    EXPECT_EQ(tok.decode(sequences[s], true), want) << idLines.split('\n')[qsizetype(s)].toStdString();
  }
}

}  // namespace
}  // namespace parlwise
