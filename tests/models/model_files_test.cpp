// The shared model-folder questions, on real folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "TestSupport.h"
#include "models/ModelFiles.h"

using namespace parlwise;
using parlwise::test::writeFile;
using namespace std::chrono_literals;

namespace {

// Its weight_map names exactly the two shard files in twoShards, so the ShardsWithIndex case
// counts as complete.
const QByteArray twoShardIndex =
    R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})";

}  // namespace

// The clock is injected so the cache's expiry is tested without waiting. The listing taken at the
// first contents() call still hides the new file at 999 ms and is read again at exactly 1000 ms,
// so one second is inclusive.
TEST(DirectoryScanCache, KeepsAListingForOneSecondThenReadsAgain) {
  QTemporaryDir dir;
  ManualClock clock;
  DirectoryScanCache cache(clock);
  writeFile(dir.filePath("config.json"));
  EXPECT_EQ(cache.contents(dir.path()), QStringList{dir.filePath("config.json")});

  writeFile(dir.filePath("model.safetensors"));
  clock.advance(999ms);
  // The explicit cache is passed here so this check reads the listing cached above.
  EXPECT_FALSE(directoryContainsFile("safetensors", dir.path(), cache));
  clock.advance(1ms);
  EXPECT_TRUE(directoryContainsFile("safetensors", dir.path(), cache));
}

// A missing folder is not an error: the listing is empty, so no file is found and no model can be
// complete.
TEST(DirectoryScanCache, AMissingFolderReadsAsEmpty) {
  QTemporaryDir dir;
  const QString missing = dir.filePath("absent");
  EXPECT_TRUE(DirectoryScanCache::shared().contents(missing).isEmpty());
  EXPECT_FALSE(directoryContainsFile("safetensors", missing));
  EXPECT_FALSE(isSafetensorsModelComplete(missing));
}

// Extension matching is case sensitive, so MODEL.SAFETENSORS does not count. A folder whose own
// name ends in .safetensors does count.
TEST(DirectoryContainsFile, MatchesTheExactExtensionOfFilesAndFolders) {
  QTemporaryDir dir;
  writeFile(dir.filePath("MODEL.SAFETENSORS"));
  writeFile(dir.filePath(".hidden/keep"));
  EXPECT_FALSE(directoryContainsFile("safetensors", dir.path()));

  QTemporaryDir other;
  QDir(other.path()).mkdir("weights.safetensors");
  EXPECT_TRUE(directoryContainsFile("safetensors", other.path()));
}

struct CompletenessCase {
  const char* name;
  QStringList files;
  QByteArray index;  // written as model.safetensors.index.json when not empty
  bool complete;
};

// Each CompletenessCase runs as its own test named after its name field, through the lambda given
// to INSTANTIATE_TEST_SUITE_P.
class SafetensorsModelComplete : public testing::TestWithParam<CompletenessCase> {};

TEST_P(SafetensorsModelComplete, Folder) {
  const CompletenessCase& c = GetParam();
  QTemporaryDir dir;
  for (const QString& file : c.files) writeFile(dir.filePath(file));
  // An empty index means no index file at all, which is different from writing an empty file.
  if (!c.index.isEmpty()) writeFile(dir.filePath("model.safetensors.index.json"), c.index);
  EXPECT_EQ(isSafetensorsModelComplete(dir.path()), c.complete);
}

const QStringList twoShards = {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};

// With shard files present, the index must parse and every weight_map value must be text naming a
// present shard. An empty weight_map names nothing missing, so it counts as complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafetensorsModelComplete,
    testing::Values(
        CompletenessCase{"SingleFile", {"config.json", "model.safetensors"}, {}, true},
        CompletenessCase{"SingleFileWithoutConfig", {"model.safetensors"}, {}, false},
        CompletenessCase{"ConfigOnly", {"config.json"}, {}, false},
        CompletenessCase{"CapitalExtensionOnly", {"config.json", "MODEL.SAFETENSORS"}, {}, false},
        CompletenessCase{"ShardsWithoutIndex", twoShards, {}, false},
        CompletenessCase{"ShardsWithIndex", twoShards, twoShardIndex, true},
        CompletenessCase{"IndexNamesAnAbsentShard",
                         twoShards,
                         R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "c": "model-00003-of-00003.safetensors"}})",
                         false},
        CompletenessCase{"IndexNotJSON", twoShards, "{not json", false},
        CompletenessCase{"WeightMapValueNotText", twoShards, R"({"weight_map": {"a": 1}})", false},
        CompletenessCase{"EmptyWeightMap", twoShards, R"({"weight_map": {}})", true},
        // The index is read only for shard-named weights.
        CompletenessCase{"UnshardedNamesIgnoreABrokenIndex", {"config.json", "weights.safetensors"}, "{not json", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Slashes and spaces become underscores, and the combining mark and the emoji each become one
// underscore. Leading dots and separators are dropped, so "../x" gives "x". An input with nothing
// left, such as "///", "" or "._", becomes "model".
TEST(SanitizedRepoFolderName, Table) {
  const struct {
    QString repoID;
    QString folder;
  } cases[] = {
      {"orvelund/cohere-transcribe-03-2026-mlx-fp16", "orvelund_cohere-transcribe-03-2026-mlx-fp16"},
      {"../x", "x"},
      {"a b/c", "a_b_c"},
      {"///", "model"},
      {"", "model"},
      {"._", "model"},
      {QString::fromUtf8("owner/na\u0308me"), "owner_na_me"},
      {QString::fromUtf8("owner/\U0001F600x"), "owner__x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizedRepoFolderName(c.repoID), c.folder) << c.repoID.toStdString();
}
