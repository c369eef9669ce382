// The Wayland clipboard hand-over through wl-copy and wl-paste, against a compositor of the
// test's own (weston, which like most desktops keeps a copy of every text put on the clipboard).
#include <gtest/gtest.h>

#include <QProcess>

#include <optional>

#include "NestedWeston.h"
#include "TestSupport.h"
#include "platform/uinput/WaylandClipboard.h"

using namespace parlwise;
using uinput::WaylandClipboard;

namespace {

std::optional<QByteArray> pasted(const QString& type) {
  QByteArray out;
  if (test::runCommand("wl-paste", {"--no-newline", "--type", type}, &out) != 0) return std::nullopt;
  return out;
}

void copy(const QByteArray& bytes, const QString& type) {
  QProcess p;
  p.start("wl-copy", {"--type", type});
  p.write(bytes);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_TRUE(test::waitUntil([&] { return pasted(type) == bytes; }, std::chrono::seconds(10)));
}

class WaylandClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!weston.running()) GTEST_SKIP() << "needs weston and Xvfb";
  }
  test::NestedWeston weston;
  WaylandClipboard clipboard;
};

}  // namespace

TEST(WaylandClipboardType, APlainTextFormComesBackElseTheFirstType) {
  struct Case {
    QStringList types;
    QString restored;
  };
  const std::vector<Case> cases = {
      {{"text/html", "text/plain;charset=utf-8", "text/plain"}, "text/plain;charset=utf-8"},
      {{"text/html", "UTF8_STRING", "STRING"}, "UTF8_STRING"},
      {{"TIMESTAMP", "TEXT"}, "TEXT"},
      {{"image/png", "image/jpeg"}, "image/png"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(uinput::restorableType(c.types), c.restored) << c.types.join(' ').toStdString();
}

TEST_F(WaylandClipboardTest, TheTextIsServedUntilTheRestoreBringsThePreviousTextBack) {
  const QString kDictated = QString::fromUtf8("dictated héllo ✓");
  copy("previous text", "text/plain");
  const auto snapshot = clipboard.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].second, "previous text");

  int fetches = 0;
  QObject::connect(&clipboard, &WaylandClipboard::textFetched, [&] { ++fetches; });
  ASSERT_TRUE(clipboard.setText(kDictated));
  // wl-copy takes the clipboard a moment after it starts.
  EXPECT_TRUE(test::waitUntil([&] { return pasted("text/plain;charset=utf-8") == kDictated.toUtf8(); },
                              std::chrono::seconds(10)));
  ASSERT_TRUE(test::waitUntil([&] { return fetches > 0; }, std::chrono::seconds(10)));
  // Later readers, after the one the first offer served, still get the text in every plain-text
  // form. A read in the moment the second offer takes the clipboard over from the compositor's own
  // copy (which has just the one type it took) can come back empty, so each is waited for.
  for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"})
    EXPECT_TRUE(test::waitUntil([&] { return pasted(type) == kDictated.toUtf8(); }, std::chrono::seconds(10))) << type;
  EXPECT_EQ(fetches, 1);

  clipboard.restore(snapshot);
  EXPECT_TRUE(test::waitUntil([&] { return pasted("text/plain") == "previous text"; }, std::chrono::seconds(10)));
}

TEST_F(WaylandClipboardTest, AnImageComesBackByteForByte) {
  // Binary data: a zero byte, bytes above 0x7f, no final newline.
  const QByteArray png("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
  copy(png, "image/png");
  const auto snapshot = clipboard.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].first, "image/png");

  ASSERT_TRUE(clipboard.setText("dictated"));
  EXPECT_TRUE(test::waitUntil([&] { return pasted("text/plain") == "dictated"; }, std::chrono::seconds(10)));
  clipboard.restore(snapshot);
  EXPECT_TRUE(test::waitUntil([&] { return pasted("image/png") == png; }, std::chrono::seconds(10)));
}
