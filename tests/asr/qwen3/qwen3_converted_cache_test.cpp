// The converted-tensor file beside a checkpoint: a second load maps what the first converted
// and computes the same; a damaged, lying or stale file is converted anew and replaced, never
// trusted; a file that cannot be written leaves the load working; deleting the model through
// the engine leaves nothing of it behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "Qwen3Checkpoints.h"
#include "TestSupport.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/QwenASREngine.h"
#include "ml/ConvertedTensorCache.h"

using namespace parlwise;
using namespace parlwise::test;
using nlohmann::json;

namespace {

// What one run produces that must match bit for bit between loads: encoder output, per-step logits
// and generated token IDs.
struct Outputs {
  std::vector<float> encoder;
  std::vector<std::vector<float>> logits;
  std::vector<int32_t> tokens;
};

// Every call loads the pipeline anew, so it reads or writes the converted file again. keepLogits
// and forcedSteps = 4 make the trace hold logits over a fixed 2-second signal.
Outputs run(const QString& model) {
  const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), "test/Qwen3-ASR-tiny-8bit");
  Qwen3ASRPipeline::Trace trace;
  trace.keepLogits = true;
  trace.forcedSteps = 4;
  pipeline->transcribe(testSignal(2.0), "English", {}, trace);
  return {trace.audioEmbeddings, trace.logits, trace.generatedIds};
}

// Exact float equality: mapped tensors must give the same bits as freshly converted ones.
void expectSame(const Outputs& got, const Outputs& want) {
  EXPECT_EQ(got.encoder, want.encoder);
  EXPECT_EQ(got.logits, want.logits);
  EXPECT_EQ(got.tokens, want.tokens);
}

QString cachePath(const QString& model) { return model + "/" + ml::ConvertedTensorCache::kFileName; }

// How many tensors the file offers for this checkpoint as it is now (0: it would be ignored).
size_t usableTensors(const QString& model) {
  // Opens the file against the safetensors sources on disk now, so changed checkpoint files change
  // the count.
  const auto sources = ml::readSafetensorsFolder(model.toStdString());
  return ml::ConvertedTensorCache(cachePath(model).toStdString(), sources).heldTensors();
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  // A missing or unreadable file reads as empty.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// Returns 0 when stat fails. The inode is compared before and after a load to tell whether the
// file was replaced.
ino_t inode(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The file's layout: a 64-byte prefix (magic, version, header length at 16, SHA-256 of the
// header at 24), the JSON header, the tensors from the next 4096-byte boundary.
constexpr qsizetype kPrefix = 64, kPage = 4096;

// Rounds prefix plus header up to a page boundary. For example, a 5000-byte header gives (64 +
// 5000 + 4095) / 4096 * 4096 = 8192.
qsizetype dataStart(qsizetype headerBytes) { return (kPrefix + headerBytes + kPage - 1) / kPage * kPage; }

// Reads the 8-byte header length at offset 16, in host byte order.
qsizetype headerBytes(const QByteArray& file) {
  quint64 length = 0;
  std::memcpy(&length, file.constData() + 16, 8);
  return qsizetype(length);
}

// A file whose header says something else, its own checksum made to match: only the checks
// of what it says can catch it.
QByteArray withHeader(const QByteArray& file, const std::function<void(json&)>& edit) {
  const qsizetype length = headerBytes(file);
  json header = json::parse(file.mid(kPrefix, length).toStdString());
  edit(header);
  // The header is re-serialized, so even a no-op edit can change its length and therefore where
  // the tensor data begins.
  const QByteArray text = QByteArray::fromStdString(header.dump());
  QByteArray out = file.left(kPrefix);
  const quint64 newLength = quint64(text.size());
  // The length and the SHA-256 at offset 24 are rewritten so the prefix agrees with the new
  // header.
  std::memcpy(out.data() + 16, &newLength, 8);
  const QByteArray hash = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
  std::memcpy(out.data() + 24, hash.constData(), 32);
  out += text;
  // Zero padding up to the new page boundary.
  out += QByteArray(dataStart(text.size()) - out.size(), '\0');
  // The old tensor bytes, taken from the old data start, follow unchanged.
  return out + file.mid(dataStart(length));
}

// Takes the first tensor in the header's key order that has more than one row and differing ne[0]
// and ne[1], so swapping them really gives another shape.
json& firstMatrix(json& header) {
  for (auto& [key, entry] : header["tensors"].items())
    if (entry["ne"][1].get<int64_t>() > 1 && entry["ne"][0] != entry["ne"][1]) return entry;
  throw std::runtime_error("no matrix in the file");
}

class ConvertedTensors : public ::testing::Test {
 protected:
  // The checkpoint, the first load's outputs and the file that load wrote are made once for the
  // whole suite. They are held by pointer, created here and deleted in TearDownTestSuite with dir_
  // last, so the folder outlives the rest.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    model_ = new QString(makeTinyCheckpoint(*dir_, "model", {"--bits", "8"}));
    fresh_ = new Outputs(run(*model_));
    // Read after the first run, so these are the bytes that load wrote.
    pristine_ = new QByteArray(readAll(cachePath(*model_)));
  }
  static void TearDownTestSuite() {
    delete pristine_;
    delete fresh_;
    delete model_;
    delete dir_;
  }
  static QTemporaryDir* dir_;
  static QString* model_;
  static Outputs* fresh_;  // the first load's, converted from the checkpoint
  static QByteArray* pristine_;
};

QTemporaryDir* ConvertedTensors::dir_ = nullptr;
QString* ConvertedTensors::model_ = nullptr;
Outputs* ConvertedTensors::fresh_ = nullptr;
QByteArray* ConvertedTensors::pristine_ = nullptr;

}  // namespace

TEST_F(ConvertedTensors, TheFirstLoadKeepsThemAndTheSecondMapsThemWithTheSameResult) {
  ASSERT_FALSE(pristine_->isEmpty()) << "the first load wrote no file";
  EXPECT_GT(usableTensors(*model_), 50u);
  // Restores the pristine bytes in case an earlier test left the file changed.
  writeAll(cachePath(*model_), *pristine_);
  const ino_t before = inode(cachePath(*model_));
  expectSame(run(*model_), *fresh_);
  // An unchanged inode shows this load only mapped the file and did not replace it.
  EXPECT_EQ(inode(cachePath(*model_)), before) << "a load that found every tensor wrote the file again";
  EXPECT_EQ(readAll(cachePath(*model_)), *pristine_);
  // Nothing but the file itself is left in the folder (no temporary file).
  EXPECT_EQ(QDir(*model_).entryList({"*.tmp*"}, QDir::Files | QDir::Hidden).size(), 0);
}

TEST_F(ConvertedTensors, ADamagedOrLyingFileIsConvertedAnewAndReplaced) {
  const QByteArray& p = *pristine_;
  const struct {
    const char* name;
    std::function<QByteArray()> damaged;
  } cases[] = {
      {"empty", [] { return QByteArray(); }},
      {"cut in the header", [&] { return p.left(100); }},
      {"cut in the tensors", [&] { return p.left(p.size() / 2); }},
      {"wrong magic", [&] { QByteArray d = p; d[0] = 'X'; return d; }},
      {"another format version", [&] { QByteArray d = p; d[8] = char(99); return d; }},
      {"a header byte changed", [&] { QByteArray d = p; d[kPrefix + 20] = char(d[kPrefix + 20] ^ 1); return d; }},
      {"a header that is no JSON", [&] {
         // A no-op edit yields a consistent header and checksum. Its first byte then becomes '[',
         // so the header no longer reads as the expected object.
         QByteArray d = withHeader(p, [](json&) {});
         d.replace(kPrefix, 1, "[");
         return d;
       }},
      {"an offset past the end",
       [&] { return withHeader(p, [&](json& h) { firstMatrix(h)["offset"] = p.size(); }); }},
      {"a tensor running past the end", [&] {
         const qsizetype dataBytes = p.size() - dataStart(headerBytes(p));
         // Moves the offset to a multiple of 64 within 64 bytes of the end of the data, so a
         // matrix placed there overruns it.
         return withHeader(p, [&](json& h) { firstMatrix(h)["offset"] = (dataBytes - 64) / 64 * 64; });
       }},
      {"a size past the end",
       [&] { return withHeader(p, [&](json& h) { firstMatrix(h)["bytes"] = uint64_t(1) << 62; }); }},
      {"a tensor of the wrong shape", [&] {
         return withHeader(p, [](json& h) {
           json& e = firstMatrix(h);
           std::swap(e["ne"][0], e["ne"][1]);  // the same bytes, another shape
         });
       }},
      {"a tensor of the wrong type", [&] { return withHeader(p, [](json& h) { firstMatrix(h)["type"] = 0; }); }},
      {"a shape of zero", [&] { return withHeader(p, [](json& h) { firstMatrix(h)["ne"][2] = 0; }); }},
      {"an unknown type", [&] { return withHeader(p, [](json& h) { firstMatrix(h)["type"] = 100000; }); }},
      {"written for another packed layout", [&] {
         // A layout string other than the one this build writes.
         return withHeader(p, [](json& h) { h["identity"]["layout"] = "conversions 1, packed int8 avx2 rows 8"; });
       }},
      {"written for other conversions", [&] {
         return withHeader(p, [](json& h) { h["identity"]["layout"] = "conversions 0, packed int8 none"; });
       }},
      {"made from a checkpoint file of another time", [&] {
         // Each recorded source field (time, size, header hash) is altered alone, and each
         // mismatch with the checkpoint on disk must be caught.
         return withHeader(p, [](json& h) { h["identity"]["sources"][0]["mtime_ns"] = 12345; });
       }},
      {"made from a checkpoint file of another size", [&] {
         return withHeader(p, [](json& h) { h["identity"]["sources"][0]["size"] = 1; });
       }},
      {"made from a checkpoint of another header", [&] {
         return withHeader(p, [](json& h) { h["identity"]["sources"][0]["header_sha256"] = std::string(64, '0'); });
       }},
  };
  // Each case must reproduce the fresh outputs and leave the file byte-identical to the pristine
  // one. This shows the rebuild is deterministic, and it also resets the file for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray damaged = c.damaged();
    writeAll(cachePath(*model_), damaged);
    expectSame(run(*model_), *fresh_);
    EXPECT_EQ(readAll(cachePath(*model_)), *pristine_) << "the file was not rebuilt";
  }
}

TEST_F(ConvertedTensors, ACheckpointChangedAfterTheFileWasWrittenIsConvertedAgain) {
  // A separate folder, so the shared fixture checkpoint stays untouched.
  QTemporaryDir work;
  const QString model = makeTinyCheckpoint(work, "model", {"--bits", "8"});
  expectSame(run(model), *fresh_);
  ASSERT_GT(usableTensors(model), 0u);
  // Other weights of the same shapes: the same safetensors header, another modification time.
  const QString other = makeTinyCheckpoint(work, "other", {"--bits", "8", "--seed", "8"});
  const Outputs otherFresh = run(other);
  // Ensures the two seeds really give different logits; otherwise the final comparison would prove
  // nothing.
  ASSERT_NE(otherFresh.logits, fresh_->logits);
  for (const QString& name : QDir(other).entryList({"*.safetensors"}, QDir::Files)) {
    QFile::remove(model + "/" + name);
    ASSERT_TRUE(QFile::copy(other + "/" + name, model + "/" + name));
  }
  // The load must use the copied weights, not tensors converted from the replaced ones.
  expectSame(run(model), otherFresh);
  EXPECT_GT(usableTensors(model), 0u) << "the file was not rebuilt for the new weights";
}

TEST_F(ConvertedTensors, AFileThatCannotBeWrittenLeavesTheLoadWorking) {
  QTemporaryDir work;
  const QString model = work.filePath("model");
  ASSERT_TRUE(QDir().mkpath(model));
  // Copies everything except the converted file, so the first run must convert from the
  // checkpoint.
  for (const QString& name : QDir(*model_).entryList(QDir::Files))
    if (name != ml::ConvertedTensorCache::kFileName) ASSERT_TRUE(QFile::copy(*model_ + "/" + name, model + "/" + name));
  // A folder in the file's place: it can be neither read nor replaced (whoever runs the test).
  ASSERT_TRUE(QDir().mkpath(cachePath(model) + "/blocker"));
  // The second run meets the same blocked path and must still load and compute the same results.
  expectSame(run(model), *fresh_);
  expectSame(run(model), *fresh_);
  // The blocking folder stays where it was.
  EXPECT_TRUE(QFileInfo(cachePath(model)).isDir());
  // The failed write attempts leave no temporary file behind.
  EXPECT_EQ(QDir(model).entryList({"*.tmp*"}, QDir::AllEntries | QDir::Hidden).size(), 0);
}

TEST(ConvertedTensorsOfADownloadedModel, DeletingTheModelLeavesNothingBehind) {
  // Home and the Qwen3 cache root are redirected, so the engine works only inside throwaway
  // folders.
  TemporaryHome home;
  const QString root = home.root() + "/qwen-cache";
  ScopedEnvironmentVariable cacheDir("QWEN3_CACHE_DIR", root.toUtf8());
  const QString repo = "test/Qwen3-ASR-tiny-8bit";
  QTemporaryDir generated;
  const QString made = makeTinyCheckpoint(generated, "model", {"--bits", "8"});
  const QString folder = root + "/models/" + repo;
  ASSERT_TRUE(QDir().mkpath(folder));
  for (const QString& name : QDir(made).entryList(QDir::Files))
    ASSERT_TRUE(QFile::copy(made + "/" + name, folder + "/" + name));
  // Confirms the repo resolves to this folder before the engine's checks rely on it.
  ASSERT_EQ(qwen3ModelDirectory(repo), folder);

  QwenASREngine engine;
  ASSERT_TRUE(engine.isModelDownloaded(repo));
  // This load writes the converted file into the model folder, which deleteModel must then remove
  // along with everything else.
  run(folder);
  ASSERT_TRUE(QFileInfo(cachePath(folder)).isFile());
  engine.deleteModel(repo);
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_FALSE(engine.isModelDownloaded(repo));
}
