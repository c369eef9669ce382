/*
 * Tests KeychainService against the session keyring that the rigs provide. It covers saving,
 * replacing, reading and deleting an item, the log lines this produces, which must never hold the
 * secret, the error descriptions, and the failure path when no session bus is reachable.
 * KeychainLog captures messages of the Keychain logging category while it lives. The Keychain
 * fixture skips when the rigs are missing and deletes its uniquely named account afterwards.
 */
#include <gtest/gtest.h>

#include <QUuid>
#include <mutex>

#include "TestSupport.h"
#include "foundation/KeychainService.h"
#include "foundation/Log.h"

using namespace parlwise;

namespace {

// Collects every log line of the Keychain category while it lives.
class KeychainLog {
 public:
  // Debug logging is switched on so that debug-level keychain lines reach the handler. The
  // previous setting and handler are saved, and the destructor restores them in reverse order.
  KeychainLog() : debugWas_(log::debugLoggingEnabled()) {
    log::setDebugLoggingEnabled(true);
    current_ = this;
    previous_ = qInstallMessageHandler(&KeychainLog::handle);
  }
  ~KeychainLog() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
    log::setDebugLoggingEnabled(debugWas_);
  }
  QStringList take() {
    std::lock_guard lock(mutex_);
    // Returns the lines collected so far and leaves the list empty, so each call sees only lines
    // logged since the last one.
    return std::exchange(lines_, {});
  }

 private:
  // Qt calls the handler as a plain function, so it reaches the live instance through the static
  // current_. Messages of other categories are dropped, not passed on to the previous handler.
  static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (!current_ || QByteArray(context.category) != "app.parlwise.Parlwise.Keychain") return;
    // The mutex guards lines_ because Qt may call the handler from whichever thread logs.
    std::lock_guard lock(current_->mutex_);
    current_->lines_ << message;
  }
  // Only one KeychainLog collects at a time. A second one replaces the first in current_, and each
  // destructor sets current_ back to null.
  static inline KeychainLog* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  bool debugWas_;
  std::mutex mutex_;
  QStringList lines_;
};

class Keychain : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the session keyring of the rigs";
  }
  void TearDown() override {
    // Deletes the item even if the test stopped partway. It is skipped without rigs, because SetUp
    // skipped too.
    if (test::rigsAvailable()) keychain.deleteItem(account);
  }
  KeychainService& keychain = KeychainService::shared();
  // Unique per run: the rigs' keyring may be shared by tests running at the same time.
  const QString account = QStringLiteral("parlwise-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

TEST_F(Keychain, SharedInstanceUsesTheApplicationService) {
  EXPECT_EQ(KeychainService::shared().service(), QStringLiteral("app.parlwise.Parlwise"));
}

TEST_F(Keychain, SaveReplacesReadGivesBackAndDeleteRemoves) {
  KeychainLog log;
  // Reading an absent item gives nullopt and must log nothing.
  EXPECT_EQ(keychain.read(account), std::nullopt);
  EXPECT_TRUE(log.take().isEmpty()) << "a missing item is no failure";

  const QString first = QStringLiteral("AIza-first-sëcret-鍵");
  const QString second = QStringLiteral("AIza-second-secret");
  keychain.save(first, account);
  EXPECT_EQ(keychain.read(account), first);
  keychain.save(second, account);
  EXPECT_EQ(keychain.read(account), second);
  // Another service does not see the item.
  EXPECT_EQ(KeychainService(QStringLiteral("app.parlwise.Other")).read(account), std::nullopt);

  keychain.deleteItem(account);
  EXPECT_EQ(keychain.read(account), std::nullopt);

  const QStringList lines = log.take();
  // Each save logs one line naming the account, so two saves give 2 and the delete gives 1. No
  // line may carry either secret value.
  EXPECT_EQ(lines.count("Keychain saved for '" + account + "'"), 2) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.count("Keychain deleted for '" + account + "'"), 1);
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(first) || line.contains(second)) << line.toStdString();
  }
}

TEST_F(Keychain, EmptyTextIsStoredAndMissingItemsDeleteQuietly) {
  keychain.save(QString(), account);
  // An empty string is stored as an item and read back as an empty string, not as nullopt.
  EXPECT_EQ(keychain.read(account), QString());

  keychain.deleteItem(account);
  KeychainLog log;
  // Deleting an item that is already gone does not throw and still logs the delete line exactly
  // once.
  keychain.deleteItem(account);
  EXPECT_EQ(log.take(), QStringList({"Keychain deleted for '" + account + "'"}));
}

TEST(KeychainError, Descriptions) {
  // When no message is given, (unknown) follows the numeric status.
  EXPECT_EQ(KeychainError::unexpectedStatus(-67000, std::nullopt).description(),
            QStringLiteral("Keychain error: -67000 (unknown)"));
  EXPECT_EQ(KeychainError::unexpectedStatus(5, QStringLiteral("No keychain service available")).description(),
            QStringLiteral("Keychain error: 5 (No keychain service available)"));
  const KeychainError conversion = KeychainError::dataConversionFailed();
  EXPECT_EQ(conversion.code(), KeychainError::Code::dataConversionFailed);
  EXPECT_STREQ(conversion.what(), "Keychain data conversion failed");

  // A lone surrogate has no UTF-8 form.
  try {
    // U+D800 alone has no UTF-8 encoding, so save must fail with dataConversionFailed.
    KeychainService(QStringLiteral("app.parlwise.Test")).save(QString(QChar(0xD800)), QStringLiteral("x"));
    FAIL() << "saved text without a UTF-8 form";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.code(), KeychainError::Code::dataConversionFailed);
  }
}

// Run with the session bus pointing nowhere (see CMakeLists.txt): a clear error, and no
// plain-text copy of the secret anywhere.
TEST(KeychainWithoutSecretService, SaveFailsAndReadGivesNothing) {
  // Runs only when DBUS_SESSION_BUS_ADDRESS contains the marker the test setup uses for a bus that
  // does not exist.
  if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains("parlwise-no-bus"))
    GTEST_SKIP() << "runs only without a session bus";
  test::TemporaryHome home;
  const KeychainService keychain(QStringLiteral("app.parlwise.Parlwise"));
  try {
    keychain.save(QStringLiteral("secret-value"), QStringLiteral("geminiTTSAPIKey"));
    FAIL() << "saved without a keyring";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.code(), KeychainError::Code::unexpectedStatus);
    EXPECT_TRUE(error.description().startsWith("Keychain error: ")) << error.what();
  }
  EXPECT_EQ(keychain.read(QStringLiteral("geminiTTSAPIKey")), std::nullopt);
  QByteArray found;
  // Searches the temporary home for the secret text, to show that no file fallback wrote it in
  // plain text.
  test::runCommand("grep", {"-rl", "secret-value", home.root()}, &found);
  EXPECT_TRUE(found.isEmpty()) << found.toStdString();
}

}  // namespace
