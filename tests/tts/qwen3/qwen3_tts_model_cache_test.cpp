// Where the local synthesis model's files are found, on real folders of a temporary home.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

#include "TestSupport.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

using namespace parlwise;
using parlwise::test::writeFile;

namespace {

// Ties the shared scoped helper to QWEN3_TTS_CACHE_DIR, so a test passes only the value; an empty
// optional is the row where the root test expects the fallback.
struct CacheDirVariable : test::ScopedEnvironmentVariable {
  explicit CacheDirVariable(const std::optional<QByteArray>& value) : ScopedEnvironmentVariable("QWEN3_TTS_CACHE_DIR", value) {}
};

// One single-element F32 tensor per name.
QByteArray safetensorsBytes(const std::vector<std::pair<std::string, float>>& tensors) {
  // The file is an 8-byte header length, then the JSON header, then the raw floats; for
  // {{"a",1},{"shared",10}} the entries get data_offsets [0,4] and [4,8] and the data section is 8
  // bytes.
  std::string header = "{";
  QByteArray data;
  for (const auto& [name, value] : tensors) {
    // The offset is read before the append, so each entry covers [begin, begin+4) of the data
    // section.
    const qsizetype begin = data.size();
    data.append(reinterpret_cast<const char*>(&value), 4);
    // Before the first entry the header is only "{" (size 1), so only later entries get a leading
    // comma.
    header += (header.size() > 1 ? "," : "") + ("\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[" +
                                                std::to_string(begin) + "," + std::to_string(data.size()) + "]}");
  }
  header += "}";
  // The length is the header's byte count, written as the host's raw uint64 bytes; data offsets
  // count from the end of the header.
  const uint64_t size = header.size();
  QByteArray out(reinterpret_cast<const char*>(&size), 8);
  return out + QByteArray::fromStdString(header) + data;
}

// memcpy reads the float whatever the alignment of view.data.
float valueOf(const ml::TensorView& view) {
  float v = 0;
  std::memcpy(&v, view.data, 4);
  return v;
}

// In the hub layout the id is nested under models/; the flat folder turns the slash into an
// underscore, as the repo-directory test builds both.
const QString codecRepo = QStringLiteral("Qwen/Qwen3-TTS-Tokenizer-12Hz");
// Ordered so that placePackages(folder, n) writes the first n; a count of 2 leaves out the speaker
// encoder package.
const char* const packages[] = {Qwen3TTSModelCache::kDecoderPackage, Qwen3TTSModelCache::kEncoderPackage,
                                Qwen3TTSModelCache::kSpeakerEncoderPackage};

void placePackages(const QString& folder, int count = 3) {
  for (int i = 0; i < count; ++i) writeFile(folder + "/" + packages[i] + "/Manifest.json", "{}");
}

}  // namespace

// Unset and whitespace-only values give <cache home>/qwen3-tts; a set value is used as written,
// leading space included, with the CoreML folder at <root>/coreml in every row.
TEST(Qwen3TTSCacheRoot, BlankVariableFallsBackAndASetOneIsUsedUntrimmed) {
  test::TemporaryHome home;
  const QString fallback = home.cacheHome() + "/qwen3-tts";
  const struct {
    std::optional<QByteArray> variable;
    QString root;
  } cases[] = {
      {std::nullopt, fallback},
      {QByteArray("   "), fallback},
      {QByteArray("\t\n"), fallback},
      {QByteArray(" /srv/tts"), " /srv/tts"},
  };
  for (const auto& c : cases) {
    CacheDirVariable variable(c.variable);
    EXPECT_EQ(Qwen3TTSModelCache::cacheRootDirectory(), c.root);
    EXPECT_EQ(Qwen3TTSModelCache::coreMLPackagesDirectory(), c.root + "/coreml");
  }
  EXPECT_FALSE(QFileInfo::exists(fallback)) << "the root is not created by asking for it";
}

// A flat folder holding only config.json is passed over for the hub folder, which the call
// creates; a flat folder holding model.safetensors is returned and no hub folder is made.
TEST(Qwen3TTSRepoDirectory, AFlatFolderCountsOnlyWithWeights) {
  test::TemporaryHome home;
  CacheDirVariable variable(std::nullopt);
  const QString root = home.cacheHome() + "/qwen3-tts";
  const QString flat = root + "/Qwen_Qwen3-TTS-Tokenizer-12Hz";
  const QString hub = root + "/models/" + codecRepo;

  writeFile(flat + "/config.json", "{}");
  EXPECT_EQ(Qwen3TTSModelCache::localRepoDirectory(codecRepo), hub);
  EXPECT_TRUE(QFileInfo(hub).isDir()) << "the hub folder is created for the download";

  // A fresh folder: listings are kept for a second.
  const QString talkerRepo = QStringLiteral("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice");
  // A second repository, so no earlier call has listed this flat folder.
  const QString talkerFlat = root + "/Qwen_Qwen3-TTS-12Hz-0.6B-CustomVoice";
  writeFile(talkerFlat + "/model.safetensors");
  EXPECT_EQ(Qwen3TTSModelCache::localRepoDirectory(talkerRepo), talkerFlat);
  EXPECT_FALSE(QFileInfo::exists(root + "/models/" + talkerRepo));
}

TEST(Qwen3TTSRepoDirectory, AFolderThatCannotBeMadeIsATypedError) {
  test::TemporaryHome home;
  // A regular file stands where the cache root should be, so making <root>/models/<repo> under it
  // fails, and the error carries that full path.
  writeFile(home.root() + "/blocker");
  CacheDirVariable variable(QFile::encodeName(home.root() + "/blocker"));
  try {
    Qwen3TTSModelCache::localRepoDirectory(codecRepo);
    FAIL() << "no error";
  } catch (const Qwen3TTSDownloadError& e) {
    EXPECT_EQ(e.code(), Qwen3TTSDownloadErrorCode::folderNotCreated);
    EXPECT_EQ(e.description(), "Could not create the model folder: " + home.root() + "/blocker/models/" + codecRepo);
  }
}

// All three manifests must sit together in one place, <root>/coreml or the downloaded repository
// folder; two in each place make four manifests but still no complete set.
TEST(Qwen3TTSCodecAvailability, AllThreeManifestsInEitherPlace) {
  const struct {
    const char* what;
    int inCoreMLFolder, inRepoFolder;
    bool available;
  } cases[] = {
      {"none anywhere", 0, 0, false},
      {"all three in coreml", 3, 0, true},
      {"all three in the repository folder", 0, 3, true},
      {"two in coreml, none in the repository", 2, 0, false},
      {"two in each place never add up", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each row, so manifests from one row never count in the next.
    test::TemporaryHome home;
    CacheDirVariable variable(std::nullopt);
    const QString root = home.cacheHome() + "/qwen3-tts";
    placePackages(root + "/coreml", c.inCoreMLFolder);
    placePackages(root + "/models/" + Qwen3TTSModelCache::kCoreMLRepoID, c.inRepoFolder);
    EXPECT_EQ(Qwen3TTSModelCache::isCoreMLCodecAvailable(), c.available);
  }
}

TEST(Qwen3TTSCodecAvailability, APackageFolderWithoutItsManifestDoesNotCount) {
  test::TemporaryHome home;
  CacheDirVariable variable(std::nullopt);
  const QString coreml = home.cacheHome() + "/qwen3-tts/coreml";
  placePackages(coreml, 2);
  // The third package folder exists, with a Data subfolder, but it has no Manifest.json.
  QDir().mkpath(coreml + "/" + Qwen3TTSModelCache::kSpeakerEncoderPackage + "/Data");
  EXPECT_FALSE(Qwen3TTSModelCache::isCoreMLCodecAvailable());
}

TEST(Qwen3TTSWeights, EveryFileMergesAndTheLaterFileWins) {
  QTemporaryDir dir;
  // Both shards define shared and the 00002 file's 20 is kept; config.json adds no entry, so the
  // map holds three.
  writeFile(dir.path() + "/model-00001-of-00002.safetensors", safetensorsBytes({{"a", 1.0f}, {"shared", 10.0f}}));
  writeFile(dir.path() + "/model-00002-of-00002.safetensors", safetensorsBytes({{"b", 2.0f}, {"shared", 20.0f}}));
  writeFile(dir.path() + "/config.json", "{}");
  const auto weights = Qwen3TTSModelCache::loadSafetensorsWeights(dir.path());
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_EQ(valueOf(weights.at("a")), 1.0f);
  EXPECT_EQ(valueOf(weights.at("b")), 2.0f);
  EXPECT_EQ(valueOf(weights.at("shared")), 20.0f);
}

TEST(Qwen3TTSWeights, NoFileWithTheExactExtensionIsNoWeightsFound) {
  // The extension match is case-sensitive, so these names are skipped just like .bin.
  for (const char* name : {"MODEL.SAFETENSORS", "model.Safetensors", "model.bin"}) {
    SCOPED_TRACE(name);
    QTemporaryDir dir;
    writeFile(dir.path() + "/" + name, safetensorsBytes({{"a", 1.0f}}));
    try {
      Qwen3TTSModelCache::loadSafetensorsWeights(dir.path());
      FAIL() << "no error";
    } catch (const Qwen3TTSDownloadError& e) {
      EXPECT_EQ(e.code(), Qwen3TTSDownloadErrorCode::noWeightsFound);
      EXPECT_EQ(e.description(), "No safetensors files found in: " + dir.path());
    }
  }
}

TEST(Qwen3TTSWeights, ATruncatedFileIsAReadError) {
  QTemporaryDir dir;
  // Twelve bytes keep the length and four header bytes, so the header runs past the end of the
  // file; this gives the reader's SafetensorsError, not a download error.
  writeFile(dir.path() + "/model.safetensors", safetensorsBytes({{"a", 1.0f}}).left(12));
  EXPECT_THROW(Qwen3TTSModelCache::loadSafetensorsWeights(dir.path()), ml::SafetensorsError);
}

TEST(Qwen3TTSDownloadErrors, Texts) {
  EXPECT_EQ(Qwen3TTSDownloadError::failedToDownload("Qwen/x: timed out").description(),
            "Failed to download: Qwen/x: timed out");
  EXPECT_EQ(Qwen3TTSDownloadError::configMissing("/m").description(), "config.json not found in: /m");
  EXPECT_EQ(Qwen3TTSDownloadError::noWeightsFound("/m").code(), Qwen3TTSDownloadErrorCode::noWeightsFound);
}
