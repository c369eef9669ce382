/*
 * Checks the whole-file and append writers when the disk is full, using a small tmpfs from the
 * rig, and their normal behaviour: whole replacement, owner-only permissions, writing through
 * symlinks and creating files on append. Each disk-full test first writes while space remains,
 * then fills the filesystem. It then expects a FileWriteError, or a value kept in memory, while
 * the file on disk stays byte for byte as before and no temporary file is left.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>

#include "FoundationTestRig.h"
#include "foundation/AtomicFile.h"
#include "foundation/LoginItem.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

// A file that cannot be opened yields a marker instead of empty bytes, so a missing file never
// equals an empty one.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A plain write with no atomic path, used only to set up starting contents.
void put(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Skips rather than fails where no tmpfs can be mounted, and reports the rig's reason.
#define REQUIRE_TMPFS(fs) \
  if (!(fs).mounted()) GTEST_SKIP() << qPrintable((fs).failure())

// Every whole-file writer on a full disk: the write fails and the previous file stays as it was.
TEST(AtomicFile, WritersOnAFullDiskKeepThePreviousFile) {
  struct Case {
    const char* label;
    QString relativePath;
    std::function<void(const QString& root)> writeFirst;  // succeeds, while there is space
    std::function<void(const QString& root)> writeAgain;  // runs on the full disk
  };
  // Small enough to sit in a write buffer: the failure only shows when it is flushed.
  const QByteArray big(2000, 'n');
  // Each case pairs a first write that creates the file with a larger second write made on the
  // full disk. The defaults store does not throw, so its case instead checks that the new value
  // can still be read from memory.
  const Case cases[] = {
      {"helper", "plain.txt", [](const QString& root) { writeFileAtomically(root + "/plain.txt", "original\n"); },
       [&](const QString& root) {
         EXPECT_THROW(writeFileAtomically(root + "/plain.txt", big), FileWriteError);
       }},
      {"defaults store", "Parlwise/defaults.json",
       [](const QString& root) { UserDefaultsStore(root + "/Parlwise/defaults.json").set(QStringLiteral("k"), 1); },
       [&](const QString& root) {
         UserDefaultsStore store(root + "/Parlwise/defaults.json");
         store.set(QStringLiteral("k"), QString::fromLatin1(big));
         EXPECT_EQ(store.stringForKey(QStringLiteral("k")), QString::fromLatin1(big)) << "kept in memory";
       }},
      {"autostart entry", "autostart/app.parlwise.Parlwise.desktop",
       [](const QString&) { loginitem::registerItem(QStringLiteral("/usr/bin/first")); },
       [&](const QString&) { EXPECT_THROW(loginitem::registerItem(QString::fromLatin1(big)), loginitem::LoginItemError); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SmallTmpfs fs;
    REQUIRE_TMPFS(fs);
    // XDG_CONFIG_HOME points at the tmpfs, so the defaults store and the login item put their
    // files there, under Parlwise and autostart.
    ScopedEnvironment env{{"XDG_CONFIG_HOME", QFile::encodeName(fs.path())}};
    c.writeFirst(fs.path());
    const QString path = fs.path() + "/" + c.relativePath;
    const QByteArray before = contents(path);
    // The first write must have produced content, or the later equality would prove nothing.
    ASSERT_FALSE(before.isEmpty());
    fs.fillUp();
    c.writeAgain(fs.path());
    EXPECT_EQ(contents(path), before);
    // No temporary file is left behind to take the space.
    const QStringList left = QDir(QFileInfo(path).path()).entryList(QDir::Files);
    // Any file whose name starts with the target's name plus a dot counts as a leftover temporary.
    EXPECT_EQ(left.filter(QFileInfo(path).fileName() + ".").size(), 0) << left.join(", ").toStdString();
  }
}

TEST(AtomicFile, FailedWriteNamesTheFileAndTheReason) {
  SmallTmpfs fs;
  REQUIRE_TMPFS(fs);
  fs.fillUp();
  try {
    // 16 KiB cannot fit after fillUp, so the write fails. The error must carry the path and the
    // system's text for ENOSPC.
    writeFileAtomically(fs.path() + "/defaults.json", QByteArray(16 * 1024, 'x'));
    FAIL() << "the write should fail";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.path(), fs.path() + "/defaults.json");
    EXPECT_TRUE(e.description().contains("defaults.json")) << e.what();
    EXPECT_TRUE(e.description().contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << e.what();
  }
  // A failed write of a new file must leave nothing at the path, not even an empty file.
  EXPECT_FALSE(QFileInfo::exists(fs.path() + "/defaults.json")) << "no empty file in its place";
}

// The file's last page has room for part of the record: the part that fitted is taken back.
TEST(AtomicFile, AppendThatRunsOutOfSpaceLeavesTheFileAsItWas) {
  SmallTmpfs fs;
  REQUIRE_TMPFS(fs);
  const QString path = fs.path() + "/log.md";
  put(path, "## 09:00:00 [en]\n\nfirst\n");
  fs.fillUp();
  // Three 4096-byte pages cannot fit. Whatever part did fit must be removed, so the file ends
  // exactly as it began.
  EXPECT_THROW(appendToFile(path, QByteArray(3 * 4096, 'p')), FileWriteError);
  EXPECT_EQ(contents(path), QByteArray("## 09:00:00 [en]\n\nfirst\n"));
  // Once 64 KiB are freed, a small append lands right after the original text, which shows no
  // partial bytes were left behind.
  fs.release(64 * 1024);
  appendToFile(path, "second\n");
  EXPECT_EQ(contents(path), QByteArray("## 09:00:00 [en]\n\nfirst\nsecond\n"));
}

TEST(AtomicFile, WritesReplaceWholeSetPermissionsAndKeepLinks) {
  TemporaryHome home;
  const QString path = home.root() + "/file.txt";
  put(path, "a much longer previous content");
  writeFileAtomically(path, "new");
  EXPECT_EQ(contents(path), QByteArray("new"));
  // The replaced file must not be readable by group or others.
  EXPECT_FALSE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) << "owner only";
  ASSERT_TRUE(QFile::link(path, home.root() + "/link.txt"));
  // Writing through the link updates its target and keeps the link a symlink, instead of replacing
  // it with a regular file.
  writeFileAtomically(home.root() + "/link.txt", "through the link");
  EXPECT_TRUE(QFileInfo(home.root() + "/link.txt").isSymLink());
  EXPECT_EQ(contents(path), QByteArray("through the link"));
  // appendToFile creates a file that does not exist yet.
  appendToFile(home.root() + "/fresh.txt", "line\n");
  EXPECT_EQ(contents(home.root() + "/fresh.txt"), QByteArray("line\n"));
}

}  // namespace
