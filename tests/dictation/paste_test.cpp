// Pastes into a real X client under the rigs' X server and checks the clipboard with xclip.
#include <gtest/gtest.h>

#include "PasteTarget.h"
#include "TestSupport.h"
#include "dictation/ApplicationStyle.h"
#include "dictation/PasteBackend.h"
#include "dictation/TextInjectionService.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

using namespace parlwise;
using parlwise::test::await;
using parlwise::test::waitUntil;

namespace {

struct PasteTarget : test::PasteTarget {
  explicit PasteTarget(const QStringList& args, const QString& resourceName = {})
      : test::PasteTarget(PARLWISE_PASTE_TARGET, args, resourceName) {}
};

// xclip must run while our event loop spins: we may be the clipboard owner it asks.
std::optional<QByteArray> readClipboard(const QString& target) {
  QProcess p;
  p.start("xclip", {"-selection", "clipboard", "-o", "-t", target});
  if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(5))) return std::nullopt;
  if (p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput();
}

void setClipboardWithXclip(const QByteArray& bytes, const QString& target) {
  QProcess p;
  p.start("xclip", {"-selection", "clipboard", "-i", "-t", target});
  p.write(bytes);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(5000));
  ASSERT_TRUE(waitUntil([&] { return readClipboard(target) == bytes; }, std::chrono::seconds(5)));
}

class X11Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  }
  TextInjectionService service;
};

const QString kDictated = QString::fromUtf8("Dictated text: héllo 世界 ✓");

}  // namespace

TEST_F(X11Paste, TheTargetReceivesTheTextAndThePreviousTextComesBack) {
  struct Case {
    const char* name;
    QStringList args;
    QString resourceName;
  };
  const std::vector<Case> cases = {
      {"ordinary field", {}, {}},
      // A slow application fetches long after the old fixed restore delay would have run.
      {"slow field", {"--delay-ms", "400"}, {}},
      {"terminal", {"--terminal"}, "xterm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setClipboardWithXclip("previous clipboard text", "UTF8_STRING");
    PasteTarget target(c.args, c.resourceName);
    ASSERT_TRUE(target.waitReady());
    EXPECT_EQ(isTerminalApplication(frontmostApplicationIds()), !c.resourceName.isEmpty());
    await(service.inject(kDictated, false));
    EXPECT_TRUE(target.waitForText(kDictated)) << target.text().toStdString();
    EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous clipboard text"));
  }
}

QCoro::Task<> injectAndNote(TextInjectionService& service, QString text, bool& done) {
  auto paste = service.inject(std::move(text), false);
  co_await std::move(paste);
  done = true;
}

// The restore waits on the service's own clock here: only the test moves it on.
TEST_F(X11Paste, AReaderThatAsksTwiceGetsTheTextBothTimesThenThePreviousTextComesBack) {
  ManualClock clock;
  TextInjectionService settling(makeDesktopPasteBackend(), clock);
  setClipboardWithXclip("previous clipboard text", "UTF8_STRING");
  PasteTarget target({"--second-read-ms", "100"});
  ASSERT_TRUE(target.waitReady());
  bool done = false;
  auto running = injectAndNote(settling, kDictated, done);
  EXPECT_TRUE(target.waitForText(kDictated)) << target.text().toStdString();
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(test::waitUntil([&] { return done; }, std::chrono::milliseconds(100)));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous clipboard text"));
}

TEST_F(X11Paste, AnImageOnTheClipboardComesBackByteForByte) {
  QImage image(16, 8, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  setClipboardWithXclip(png, "image/png");

  PasteTarget target({});
  ASSERT_TRUE(target.waitReady());
  await(service.inject(kDictated, false));
  EXPECT_TRUE(target.waitForText(kDictated));
  EXPECT_EQ(readClipboard("image/png"), png);
}

TEST_F(X11Paste, CopyToClipboardKeepsTheDictationAndAnEmptyClipboardStaysEmpty) {
  PasteTarget target({});
  ASSERT_TRUE(target.waitReady());
  setClipboardWithXclip("previous", "UTF8_STRING");
  await(service.inject(kDictated, true));
  EXPECT_TRUE(target.waitForText(kDictated));
  EXPECT_EQ(readClipboard("UTF8_STRING"), kDictated.toUtf8());

  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(waitUntil([] { return !readClipboard("UTF8_STRING"); }));
  await(service.inject(QStringLiteral("second"), false));
  EXPECT_TRUE(target.waitForText(kDictated + "second"));
  EXPECT_EQ(readClipboard("UTF8_STRING"), std::nullopt);
}

TEST_F(X11Paste, WithoutPasteKeysTheTextStaysOnTheClipboardAndTheFailureIsReported) {
  setClipboardWithXclip("previous", "UTF8_STRING");
  QString reported;
  QObject::connect(&service, &TextInjectionService::pasteFailed, [&](const QString& d) { reported = d; });
  const QByteArray display = qgetenv("DISPLAY");
  qputenv("DISPLAY", ":9999");  // the key sender opens its own connection
  EXPECT_THROW(await(service.inject(kDictated, false)), TextInjectionError);
  qputenv("DISPLAY", display);
  EXPECT_FALSE(reported.isEmpty());
  EXPECT_EQ(readClipboard("UTF8_STRING"), kDictated.toUtf8());
}

TEST_F(X11Paste, CancellingTheWaitRestoresAtOnce) {
  setClipboardWithXclip("previous", "UTF8_STRING");
  CancellationToken token;
  // Nobody fetches: without the cancellation the wait would run to its bound.
  auto task = service.inject(kDictated, false, token);
  token.cancel();
  await(std::move(task));
  EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous"));
}
