// The mapped safetensors reader on files the independent numpy writer produced (MLX-style,
// unpadded headers) and on files cut or lying about their contents.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <filesystem>

#include "ReferenceScripts.h"
#include "TestSupport.h"
#include "ml/Safetensors.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

// Writes tensors through safetensors_np.py: a python literal dict of name -> (dtype, values).
void writeWithNumpy(const QString& folder, const QString& body) {
  // Writes the script into the folder and runs it with that folder as its only argument, which the
  // body sees as `out`; each ASSERT returns from this function early, so the calling test goes on
  // and fails later when it reads the files.
  QFile script(folder + "/write.py");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Putting the reference scripts' folder at the front of `sys.path` lets `import safetensors_np`
  // resolve; the body is appended after `out` is bound.
  script.write(("import sys, numpy as np\nsys.path.insert(0, '" + test::referenceScript("") +
                "')\nimport safetensors_np as st\nout = sys.argv[1]\n" + body)
                   .toUtf8());
  script.close();
  QProcess p;
  p.start("/usr/bin/python3", {script.fileName(), folder});
  // Waits at most 60 seconds; a timeout or a nonzero exit fails here, and the exit case shows the
  // script's stderr.
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

std::filesystem::path fs(const QString& p) { return std::filesystem::path(p.toStdString()); }

template <typename T>
T at(const TensorView& t, int64_t i) {
  T v;
  std::memcpy(&v, t.data + i * int64_t(sizeof(T)), sizeof(T));
  return v;
}

// Passes only if `f` throws a SafetensorsError with this code whose message contains every
// mention; a normal return is a failure, and any other exception escapes the test.
template <typename Code>
void expectError(const std::function<void()>& f, Code code, std::initializer_list<const char*> mentions) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const SafetensorsError& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    for (const char* m : mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what() << " lacks " << m;
  }
}

}  // namespace

TEST(Safetensors, ReadsEveryDtypeInPlaceFromAnUnpaddedHeader) {
  QTemporaryDir dir;
  writeWithNumpy(dir.path(), R"(
t = {"f32": np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5,
     "f16": np.array([1.5, -2.0], dtype=np.float16),
     "bf16": st.Bf16(st.bf16_from_f32(np.array([3.0, -0.15625], dtype=np.float32))),
     "i64": np.array([-5, 1 << 40], dtype=np.int64), "i32": np.array([7, -8], dtype=np.int32),
     "u32": np.array([0xdeadbeef], dtype=np.uint32), "u8": np.array([255, 1, 2], dtype=np.uint8),
     "i8": np.array([-128], dtype=np.int8), "empty": np.zeros((0, 4), dtype=np.float32)}
st.save_file(t, out + "/a.safetensors", {"format": "mlx"})
)");
  const auto t = readSafetensors(fs(dir.filePath("a.safetensors")));
  // Nine names, counting the zero-row tensor, which must still be listed.
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t.at("f32").shape, (std::vector<int64_t>{2, 3}));
  EXPECT_FLOAT_EQ(at<float>(t.at("f32"), 5), 2.5f);
  EXPECT_EQ(t.at("f16").dtype, DType::F16);
  EXPECT_EQ(at<uint16_t>(t.at("f16"), 0), 0x3e00);  // 1.5 in half precision
  EXPECT_EQ(t.at("bf16").dtype, DType::BF16);
  EXPECT_EQ(at<uint16_t>(t.at("bf16"), 1), 0xbe20);  // -0.15625 in bfloat16
  EXPECT_EQ(at<int64_t>(t.at("i64"), 1), int64_t(1) << 40);
  EXPECT_EQ(at<int32_t>(t.at("i32"), 1), -8);
  EXPECT_EQ(at<uint32_t>(t.at("u32"), 0), 0xdeadbeefu);
  EXPECT_EQ(at<uint8_t>(t.at("u8"), 0), 255);
  EXPECT_EQ(at<int8_t>(t.at("i8"), 0), -128);
  EXPECT_EQ(t.at("empty").elements(), 0);
  // The views point into the mapping: no copy was made.
  const auto& f = t.at("f32");
  // The view's whole byte range must lie inside the mapped file.
  EXPECT_GE(f.data, f.file->data());
  EXPECT_LE(f.data + f.bytes, f.file->data() + f.file->size());
}

TEST(Safetensors, TruncatedOrLyingFilesAreTypedErrorsNamingFileAndTensor) {
  QTemporaryDir dir;
  writeWithNumpy(dir.path(), R"(
st.save_file({"first": np.ones(4, np.float32), "last": np.ones(1000, np.float32)}, out + "/ok.safetensors")
)");
  // "last" is 1000 F32 values, 4000 bytes, written after "first", so the variants below can cut or
  // misdescribe it.
  const QString ok = dir.filePath("ok.safetensors");
  QFile in(ok);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray bytes = in.readAll();

  auto variant = [&](const QString& name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return fs(f.fileName());
  };
  // Cut inside the last tensor's data.
  const auto truncated = variant("truncated.safetensors", bytes.left(bytes.size() - 100));
  expectError([&] { readSafetensors(truncated); }, SafetensorsErrorCode::malformed, {"truncated.safetensors", "\"last\""});
  // A header length beyond the file.
  QByteArray lying = bytes;
  // The first 8 bytes hold the header length; setting it to the file's own size puts the header's
  // end 8 bytes past the file's end.
  const uint64_t huge = uint64_t(bytes.size());
  std::memcpy(lying.data(), &huge, 8);
  const auto liar = variant("lying.safetensors", lying);
  expectError([&] { readSafetensors(liar); }, SafetensorsErrorCode::malformed, {"lying.safetensors", "header"});
  // Shorter than the length field itself, and a header that is not JSON.
  const auto tiny = variant("tiny.safetensors", bytes.left(5));
  expectError([&] { readSafetensors(tiny); }, SafetensorsErrorCode::malformed, {"tiny.safetensors"});
  QByteArray garbage = bytes;
  // Byte 8 is the header's first byte; the length stays true, only the JSON breaks.
  garbage[8] = 'x';
  const auto notJson = variant("garbage.safetensors", garbage);
  expectError([&] { readSafetensors(notJson); }, SafetensorsErrorCode::malformed, {"not JSON"});
  // Offsets whose size disagrees with the shape.
  QByteArray shape = bytes;
  // Both strings are 6 bytes, so the header length still holds; 1001 floats need 4004 bytes
  // against the 4000 the offsets span.
  const int at = shape.indexOf("[1000]");
  ASSERT_GT(at, 0);
  shape.replace(at, 6, "[1001]");
  const auto wrongShape = variant("shape.safetensors", shape);
  expectError([&] { readSafetensors(wrongShape); }, SafetensorsErrorCode::malformed, {"\"last\"", "1001"});
  // A file that cannot be opened is `unreadable`, not `malformed`.
  expectError([&] { readSafetensors(fs(dir.filePath("absent.safetensors"))); }, SafetensorsErrorCode::unreadable,
              {"absent.safetensors"});
}

TEST(Safetensors, FolderReadsShardsNamesAMissingShardAndLetsTheLaterFileWin) {
  QTemporaryDir dir;
  writeWithNumpy(dir.path(), R"(
t = {"a": np.full(3, 1, np.float32), "b": np.full(3, 2, np.float32), "c": np.full(3, 3, np.float32)}
st.save_folder(t, out + "/sharded", shards=2)
import os; os.makedirs(out + "/dup")
st.save_file({"x": np.full(1, 1, np.float32)}, out + "/dup/model-00001.safetensors")
st.save_file({"x": np.full(1, 2, np.float32)}, out + "/dup/model-00002.safetensors")
)");
  // Three tensors split over two shard files must come back as one map.
  const auto all = readSafetensorsFolder(fs(dir.filePath("sharded")));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FLOAT_EQ(at<float>(all.at("c"), 2), 3.f);

  // Both files hold "x"; the result must be 2, the value from model-00002.
  const auto dup = readSafetensorsFolder(fs(dir.filePath("dup")));
  EXPECT_FLOAT_EQ(at<float>(dup.at("x"), 0), 2.f);

  QStringList shards = QDir(dir.filePath("sharded")).entryList({"model-*.safetensors"});
  ASSERT_EQ(shards.size(), 2);
  // Deleting one of the two shards must be reported by that shard's file name.
  QFile::remove(dir.filePath("sharded/" + shards.last()));
  expectError([&] { readSafetensorsFolder(fs(dir.filePath("sharded"))); }, SafetensorsErrorCode::missingShard,
              {shards.last().toUtf8().constData()});

  // An empty folder is `noWeights`, a different code from a missing shard.
  QDir(dir.path()).mkdir("none");
  expectError([&] { readSafetensorsFolder(fs(dir.filePath("none"))); }, SafetensorsErrorCode::noWeights,
              {"No safetensors files found in: "});
}

// The weights a checkpoint names are read, not whatever else ends in ".safetensors": a stray
// file beside them (a listing's odd name, an earlier download's leftover) is never opened.
TEST(Safetensors, FolderReadsOnlyTheWeightsTheCheckpointNames) {
  QTemporaryDir dir;
  writeWithNumpy(dir.path(), R"(
import os
for name in ("plain", "recorded", "indexed"):
    os.makedirs(out + "/" + name)
    st.save_file({"x": np.full(1, 1, np.float32)}, out + "/" + name + "/model.safetensors")
st.save_file({"y": np.full(1, 2, np.float32)}, out + "/recorded/weights-b.safetensors")
st.save_folder({"a": np.full(2, 3, np.float32), "b": np.full(2, 4, np.float32)}, out + "/indexed/shards", shards=2)
)");
  // On this platform the backslashes are ordinary name characters, so this is one file inside each
  // folder; its text is not safetensors, so opening it would throw.
  const QByteArray stray = "..\\..\\escape3.safetensors";
  for (const char* name : {"plain", "recorded", "indexed"})
    ASSERT_TRUE(test::writeFile(dir.filePath(QString(name) + "/" + stray), "not weights"));
  // The manifest names both weight files, and config.json, which is not a weight file; "recorded"
  // must therefore yield x and y and leave the stray unread.
  ASSERT_TRUE(test::writeFile(dir.filePath("recorded/.download-manifest.json"),
                              R"({"files":{"model.safetensors":1,"weights-b.safetensors":1,"config.json":2}})"));
  // The index of a sharded checkpoint, moved up beside the stray file.
  for (const QString& shard : QDir(dir.filePath("indexed/shards")).entryList({"*"}, QDir::Files))
    QFile::rename(dir.filePath("indexed/shards/" + shard), dir.filePath("indexed/" + shard));

  // One tensor: the stray file beside model.safetensors was skipped.
  EXPECT_EQ(readSafetensorsFolder(fs(dir.filePath("plain"))).size(), 1u);
  const auto recorded = readSafetensorsFolder(fs(dir.filePath("recorded")));
  EXPECT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded.count("y"));
  const auto indexed = readSafetensorsFolder(fs(dir.filePath("indexed")));
  EXPECT_EQ(indexed.size(), 2u);
  EXPECT_FALSE(indexed.count("x")) << "a file the index does not name was read";

  // An index whose entry points outside the folder must be rejected as malformed, naming the index
  // file.
  ASSERT_TRUE(test::writeFile(dir.filePath("indexed/model.safetensors.index.json"),
                              R"({"weight_map": {"a": "../plain/model.safetensors"}})"));
  expectError([&] { readSafetensorsFolder(fs(dir.filePath("indexed"))); }, SafetensorsErrorCode::malformed,
              {"model.safetensors.index.json"});
}
