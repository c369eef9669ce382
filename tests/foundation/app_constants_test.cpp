/*
 * Checks the AppConstants helpers: byte counts and transfer speeds written in decimal units, hub
 * tree and resolve addresses built from the HF_ENDPOINT variable, recursive directory sizes, free
 * space on the home volume, and the fixed address constants. Tests that change the environment or
 * the file system use ScopedEnvironment and TemporaryHome from the rig, so each change is undone
 * when its scope ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "FoundationTestRig.h"
#include "foundation/AppConstants.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

// The table pins the unit boundaries. Below 1'000'000'000 bytes the value is whole megabytes,
// rounded, so 1'500'000 gives 2 MB and 999'999'999 gives 1000 MB rather than rolling over to GB.
// From GB upward one decimal is kept, so 999'999'999'999 stays at 1000.0 GB.
TEST(AppConstants, ByteCountsUseDecimalUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 MB"},
      {499'999, "0 MB"},
      {1'500'000, "2 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'500'000'000, "1.5 GB"},
      {999'999'999'999, "1000.0 GB"},
      {2'000'000'000'000, "2.0 TB"},
  };
  // Streaming the byte count puts the failing case into the failure message.
  for (const Case& c : cases) EXPECT_EQ(formatByteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(AppConstants, TransferSpeedsUseDecimalUnits) {
  struct Case {
    double speed;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B/s"},         {999, "999 B/s"},        {999.6, "1000 B/s"},     {1000, "1 KB/s"},
      {1.6e3, "2 KB/s"},    {999'999, "1000 KB/s"},  {1e6, "1.0 MB/s"},       {1.2345678e7, "12.3 MB/s"},
      {1e9, "1.0 GB/s"},    {2.5e12, "2.5 TB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTransferSpeed(c.speed), QString::fromUtf8(c.text)) << c.speed;
}

TEST(AppConstants, HubAddressesFollowHfEndpoint) {
  {
    // Setting nullopt unsets the variable for this block, so the default host is expected. A null
    // subfolder adds nothing to the tree path. Spaces in the file path are kept as given, not
    // percent-encoded.
    ScopedEnvironment env{{"HF_ENDPOINT", std::nullopt}};
    EXPECT_EQ(hubTreeURLString("mlx-community/Qwen3-ASR-1.7B-8bit", "main"),
              QStringLiteral("https://huggingface.co/api/models/mlx-community/Qwen3-ASR-1.7B-8bit/tree/main"));
    EXPECT_EQ(hubTreeURLString("org/repo", "main", QString()),
              QStringLiteral("https://huggingface.co/api/models/org/repo/tree/main"));
    EXPECT_EQ(hubResolveURLString("org/repo", "v1", "sub dir/model.safetensors"),
              QStringLiteral("https://huggingface.co/org/repo/resolve/v1/sub dir/model.safetensors"));
  }
  // With or without a trailing slash, the endpoint must give exactly one slash before api or
  // before the repo.
  for (const char* endpoint : {"http://127.0.0.1:8123", "http://127.0.0.1:8123/"}) {
    ScopedEnvironment env{{"HF_ENDPOINT", endpoint}};
    EXPECT_EQ(hubTreeURLString("org/repo", "main", QStringLiteral("onnx/fp16")),
              QStringLiteral("http://127.0.0.1:8123/api/models/org/repo/tree/main/onnx/fp16"));
    // An empty file path still leaves the slash after the revision.
    EXPECT_EQ(hubResolveURLString("org/repo", "main", ""), QStringLiteral("http://127.0.0.1:8123/org/repo/resolve/main/"));
  }
}

// ASSERT_TRUE in a void helper returns only from the helper, so a failed open marks the test
// failed but lets the caller go on.
void writeFile(const QString& path, qsizetype size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(size, 'x'));
}

// The expected 32100 is 100 + 2000 + 30000. The dot-named file and everything under the dot-named
// folder are skipped. Neither symlink is followed, whether it points to a file or a folder outside
// the root, so the 60'000'000 bytes never count.
TEST(AppConstants, DirectorySizeCountsVisibleRegularFilesWithoutFollowingLinks) {
  TemporaryHome home;
  const QString root = home.root() + "/model";
  writeFile(root + "/config.json", 100);
  writeFile(root + "/weights/part-1.bin", 2000);
  writeFile(root + "/weights/deep/part-2.bin", 30000);
  writeFile(root + "/.hidden", 400000);
  writeFile(root + "/.cache/blob", 5000000);
  writeFile(home.root() + "/outside/big.bin", 60000000);
  ASSERT_TRUE(QFile::link(home.root() + "/outside/big.bin", root + "/link.bin"));
  ASSERT_TRUE(QFile::link(home.root() + "/outside", root + "/linked-folder"));

  EXPECT_EQ(directorySize(root), 32100u);
  EXPECT_EQ(directorySize(root + "/weights/deep"), 30000u);
  // A missing path and a path to a plain file both give 0 rather than failing.
  EXPECT_EQ(directorySize(home.root() + "/missing"), 0u);
  EXPECT_EQ(directorySize(root + "/config.json"), 0u);
}

TEST(AppConstants, AvailableDiskSpaceIsThatOfTheHomeVolume) {
  TemporaryHome home;
  // The first check runs under the temporary home, which exists. Pointing HOME at a path that does
  // not exist then gives 0, not an error.
  EXPECT_GT(availableDiskSpace(), 0u);
  ScopedEnvironment env{{"HOME", "/nonexistent-home-for-test"}};
  EXPECT_EQ(availableDiskSpace(), 0u);
}

TEST(AppConstants, AddressConstantsAreValid) {
  // Every constant must parse as a valid QUrl. The checks after the loop pin the feedback scheme
  // and the paths of the site pages.
  for (const QUrl* url : {&feedbackEndpointURL(), &websiteURL(), &privacyPolicyURL(), &termsOfServiceURL(),
                          &microphonePrivacySettingsURL(), &accessibilityPrivacySettingsURL(),
                          &inputMonitoringPrivacySettingsURL()})
    EXPECT_TRUE(url->isValid()) << url->toString().toStdString();
  EXPECT_EQ(feedbackEndpointURL().scheme(), QStringLiteral("https"));
  EXPECT_TRUE(websiteURL().path() == QStringLiteral("/parlwise/"));
  EXPECT_TRUE(privacyPolicyURL().path() == QStringLiteral("/parlwise/privacy.html"));
  EXPECT_TRUE(termsOfServiceURL().path() == QStringLiteral("/parlwise/terms.html"));
  EXPECT_EQ(inputMonitoringPrivacySettingsURL().toString(),
            QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"));
}

}  // namespace
