// The Wayland paste against a compositor of the test's own (weston, which keeps a copy of every
// text put on the clipboard, as most desktops do). There is no /dev/uinput here: the paste keys
// go to a stand-in that reads the clipboard the way the front application would on Ctrl+V.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTimer>

#include <linux/input-event-codes.h>

#include "NestedWeston.h"
#include "TestSupport.h"
#include "dictation/PasteBackend.h"
#include "dictation/TextInjectionService.h"
#include "platform/uinput/UinputKeyboard.h"

using namespace parlwise;

namespace {

std::optional<QByteArray> pasted() {
  QByteArray out;
  if (test::runCommand("wl-paste", {"--no-newline", "--type", "text/plain"}, &out) != 0) return std::nullopt;
  return out;
}

QCoro::Task<> injectAndNote(TextInjectionService& service, QString text, bool& done) {
  auto paste = service.inject(std::move(text), false);
  co_await std::move(paste);
  done = true;
}

}  // namespace

// The clipboard manager takes its copy as soon as the text is offered, before the application
// the paste is for has seen the keys: the previous text must not be back by then.
TEST(WaylandPaste, AnApplicationAskingAfterTheClipboardManagerGetsTheDictationThenThePreviousTextComesBack) {
  test::NestedWeston weston;
  if (!weston.running()) GTEST_SKIP() << "needs weston and Xvfb";
  ASSERT_EQ(test::runCommand("wl-copy", {"previous text"}), 0);
  ASSERT_TRUE(test::waitUntil([] { return pasted() == "previous text"; }, std::chrono::seconds(10)));

  QProcess reader;
  bool read = false;
  QObject::connect(&reader, &QProcess::finished, [&] { read = true; });
  auto keyboard = std::make_unique<uinput::UinputKeyboard>([&](const uinput::KeyEvent& e) {
    // The application reads a little after Ctrl+V, as a busy one does.
    if (e.type == EV_KEY && e.code == KEY_V && e.value == 1)
      QTimer::singleShot(500, [&] { reader.start("wl-paste", {"--no-newline", "--type", "text/plain"}); });
    return true;
  });
  ManualClock clock;
  TextInjectionService service(makeWaylandPasteBackend(std::move(keyboard)), clock);
  bool done = false;
  auto running = injectAndNote(service, QStringLiteral("dictated"), done);
  ASSERT_TRUE(test::waitUntil([&] { return read; }, std::chrono::seconds(20)));
  EXPECT_EQ(reader.readAllStandardOutput(), "dictated");
  EXPECT_FALSE(done);
  // Only the test moves the service's clock on: the restore follows the quiet time.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        if (!done) clock.advance(std::chrono::milliseconds(50));
        return done;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(pasted(), "previous text");
}
