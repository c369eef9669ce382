/*
 * Tests UserDefaultsStore, a key-value store kept in a JSON file. Values are mostly written by one
 * store and read by a new store on the same path, so they must keep their kinds through the file.
 * The cases cover typed-reader coercion, encoded values, the file mode and rewrite on each change,
 * setting aside a file that fails to load before the first write, and keeping values in memory
 * when no folder can be made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include "FoundationTestRig.h"
#include "foundation/HotkeyConfig.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

void putBool(UserDefaultsStore& s, bool v) { s.set(QStringLiteral("k"), v); }

// Absent keys give the passed default, but a present value that doesn't fit gives zero: strings
// and data leave boolForKey at its default, integers truncate toward zero (-3.9 to -3), strings
// parse a leading number after spaces (" 42abc" to 42, "YES" to 0), and stringForKey formats
// numbers and bools but gives nullopt for data.
TEST(UserDefaultsStore, TypedReadingsCoerceLikeTheDomain) {
  struct Case {
    const char* label;
    std::function<void(UserDefaultsStore&)> put;
    bool boolWithDefaultTrue;
    qint64 integer;  // default 7
    double real;     // default 0.5
    std::optional<QString> string;
  };
  const QString k = QStringLiteral("k");
  const Case cases[] = {
      {"absent", [](UserDefaultsStore&) {}, true, 7, 0.5, std::nullopt},
      {"bool false", [](UserDefaultsStore& s) { putBool(s, false); }, false, 0, 0.0, QStringLiteral("0")},
      {"bool true", [](UserDefaultsStore& s) { putBool(s, true); }, true, 1, 1.0, QStringLiteral("1")},
      {"number 0", [&](UserDefaultsStore& s) { s.set(k, 0); }, false, 0, 0.0, QStringLiteral("0")},
      {"number 1", [&](UserDefaultsStore& s) { s.set(k, 1); }, true, 1, 1.0, QStringLiteral("1")},
      {"number 2", [&](UserDefaultsStore& s) { s.set(k, 2); }, true, 2, 2.0, QStringLiteral("2")},
      {"double 0.0", [&](UserDefaultsStore& s) { s.set(k, 0.0); }, false, 0, 0.0, QStringLiteral("0")},
      {"double -3.9", [&](UserDefaultsStore& s) { s.set(k, -3.9); }, true, -3, -3.9, QStringLiteral("-3.9")},
      {"string YES", [&](UserDefaultsStore& s) { s.set(k, "YES"); }, true, 0, 0.0, QStringLiteral("YES")},
      {"string NO", [&](UserDefaultsStore& s) { s.set(k, "NO"); }, true, 0, 0.0, QStringLiteral("NO")},
      {"string 30", [&](UserDefaultsStore& s) { s.set(k, "30"); }, true, 30, 30.0, QStringLiteral("30")},
      {"string  42abc", [&](UserDefaultsStore& s) { s.set(k, " 42abc"); }, true, 42, 42.0, QStringLiteral(" 42abc")},
      {"string 2.5", [&](UserDefaultsStore& s) { s.set(k, "2.5"); }, true, 2, 2.5, QStringLiteral("2.5")},
      {"data", [&](UserDefaultsStore& s) { s.setData(k, "{}"); }, true, 0, 0.0, std::nullopt},
  };
  // Each case gets its own temporary home, so no value carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryHome home;
    const QString path = home.configHome() + "/Parlwise/defaults.json";
    {
      UserDefaultsStore writer(path);
      c.put(writer);
    }
    // Read through a new store: the kinds must survive the file.
    UserDefaultsStore store(path);
    EXPECT_EQ(store.boolForKey(k, true), c.boolWithDefaultTrue);
    EXPECT_EQ(store.integerForKey(k, 7), c.integer);
    EXPECT_DOUBLE_EQ(store.doubleForKey(k, 0.5), c.real);
    EXPECT_EQ(store.stringForKey(k), c.string);
  }
}

// Encoded values are stored as compact JSON with keys in alphabetical order; truncated JSON, a
// plain string and a missing key all decode to nullopt.
TEST(UserDefaultsStore, CodedValuesRoundTripAndBadDataGivesNone) {
  FoundationRig rig;
  const HotkeyConfig chord({61, 118}, QStringLiteral("Right Option + F4"));
  ASSERT_TRUE(rig.store->setEncoded(chord, QStringLiteral("chord")));
  rig.store->setData(QStringLiteral("broken"), QByteArray("{\"keyCodes\": [1], "));
  rig.store->set(QStringLiteral("text"), "not data");

  rig.reopenStore();
  EXPECT_EQ(rig.store->decoded<HotkeyConfig>(QStringLiteral("chord")), chord);
  EXPECT_EQ(rig.store->dataForKey(QStringLiteral("chord")),
            QByteArray(R"({"displayName":"Right Option + F4","keyCodes":[61,118]})"));
  EXPECT_EQ(rig.store->decoded<HotkeyConfig>(QStringLiteral("broken")), std::nullopt);
  EXPECT_EQ(rig.store->decoded<HotkeyConfig>(QStringLiteral("text")), std::nullopt);
  EXPECT_EQ(rig.store->decoded<HotkeyConfig>(QStringLiteral("absent")), std::nullopt);
}

// Each set and remove rewrites the file, which ends up with mode 0600 even if it was 0644 before
// the write.
TEST(UserDefaultsStore, FileIsWrittenOnEveryAssignmentWithOwnerOnlyMode) {
  FoundationRig rig;
  rig.store->set(QStringLiteral("a"), true);
  struct stat info {};
  ASSERT_EQ(stat(rig.defaultsPath.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.defaultsFile().value("a"), QJsonValue(true));

  // A file an older build left readable by others is tightened on the next write.
  ASSERT_EQ(chmod(rig.defaultsPath.toLocal8Bit().constData(), 0644), 0);
  rig.store->set(QStringLiteral("b"), "x");
  rig.store->remove(QStringLiteral("a"));
  EXPECT_EQ(rig.defaultsFile(), QJsonObject({{"b", "x"}}));
  ASSERT_EQ(stat(rig.defaultsPath.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The next write would otherwise replace every setting in the damaged file with defaults.
TEST(UserDefaultsStore, FileThatDoesNotLoadIsSetAsideBeforeAnythingIsWritten) {
  // These cover text that is not JSON, a JSON array instead of an object, truncated JSON and a
  // trailing comma.
  const QByteArray contents[] = {"not json at all", "[1, 2, 3]", "{\"a\": ",
                                 "{\"historyRetentionDays\": 365,}"};
  for (const QByteArray& content : contents) {
    SCOPED_TRACE(content.toStdString());
    TemporaryHome home;
    const QString folder = home.configHome() + "/Parlwise";
    const QString path = folder + "/defaults.json";
    QDir().mkpath(folder);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    // Loading fails, reads fall back to defaults, and the bad file is set aside under a name with
    // a date-time suffix.
    UserDefaultsStore store(path);
    EXPECT_TRUE(store.loadFailed());
    EXPECT_FALSE(store.contains(QStringLiteral("a")));
    EXPECT_TRUE(store.boolForKey(QStringLiteral("a"), true));
    const QStringList aside = QDir(folder).entryList({"defaults.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(store.damagedFilePath(), folder + "/" + aside.first());
    EXPECT_TRUE(QRegularExpression("^defaults\\.json\\.damaged-\\d{8}-\\d{6}$").match(aside.first()).hasMatch())
        << aside.first().toStdString();

    // The first write creates a working file with only the new value, while the set-aside copy
    // keeps the original bytes.
    store.set(QStringLiteral("a"), false);
    EXPECT_FALSE(UserDefaultsStore(path).boolForKey(QStringLiteral("a"), true));
    QFile kept(store.damagedFilePath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), content);
  }
}

TEST(UserDefaultsStore, ReadableFileIsNoLoadFailure) {
  TemporaryHome home;
  const QString path = home.configHome() + "/Parlwise/defaults.json";
  // A missing file and a file written by the store both load without failure, and no file is set
  // aside.
  EXPECT_FALSE(UserDefaultsStore(path).loadFailed()) << "a missing file is a first start";
  UserDefaultsStore(path).set(QStringLiteral("a"), true);
  UserDefaultsStore again(path);
  EXPECT_FALSE(again.loadFailed());
  EXPECT_TRUE(again.damagedFilePath().isEmpty());
}

// When the settings folder can't be created, set keeps the value in memory so reads return it, and
// no file appears.
TEST(UserDefaultsStore, UnwritableFolderKeepsValuesInMemory) {
  TemporaryHome home;
  // A plain file where the settings folder should be: no folder can be made there.
  QDir().mkpath(home.configHome());
  QFile blocker(home.configHome() + "/Parlwise");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  UserDefaultsStore store(home.configHome() + "/Parlwise/defaults.json");
  store.set(QStringLiteral("historyRetentionDays"), 30);
  EXPECT_EQ(store.integerForKey(QStringLiteral("historyRetentionDays"), 90), 30);
  EXPECT_FALSE(QFile::exists(home.configHome() + "/Parlwise/defaults.json"));
}

}  // namespace
