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
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

using namespace parlwise;
using parlwise::test::await;
using parlwise::test::runCommand;
using parlwise::test::waitUntil;

namespace {

// Runs the built paste_target program. A non-empty resourceName makes the window identify as that
// application, which is how the terminal case is expected to get Ctrl+Shift+V.
struct PasteTarget : test::PasteTarget {
  explicit PasteTarget(const QStringList& args, const QString& resourceName = {})
      : test::PasteTarget(PARLWISE_PASTE_TARGET, args, resourceName) {}
};

// xclip must run while our event loop spins: we may be the clipboard owner it asks.
std::optional<QByteArray> readClipboard(const QString& target) {
  QProcess p;
  p.start("xclip", {"-selection", "clipboard", "-o", "-t", target});
  if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(5))) return std::nullopt;
  // A non-zero exit is read as no content of that type, so an empty clipboard shows up as nullopt.
  if (p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput();
}

void setClipboardWithXclip(const QByteArray& bytes, const QString& target) {
  QProcess p;
  p.start("xclip", {"-selection", "clipboard", "-i", "-t", target});
  p.write(bytes);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(5000));
  // After xclip exits, the test waits until reading back gives the same bytes, so it starts only
  // once the new owner serves them.
  ASSERT_TRUE(waitUntil([&] { return readClipboard(target) == bytes; }, std::chrono::seconds(5)));
}

class X11Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips each test of this fixture without the rigs or the xcb platform.
    if (!test::rigsAvailable() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  }
  TextInjectionService service;
};

// Accented Latin, CJK and a symbol: multi-byte UTF-8 must survive clipboard and paste intact.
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
      {"terminal", {"--terminal"}, "gnome-terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the clipboard, so the restore check sees known previous text.
    setClipboardWithXclip("previous clipboard text", "UTF8_STRING");
    PasteTarget target(c.args, c.resourceName);
    ASSERT_TRUE(target.waitReady());
    // The chord comes from the focused application's ids: Ctrl+V for a plain field, Ctrl+Shift+V
    // for the terminal case, whose field ignores any other chord.
    EXPECT_EQ(pasteChordFor(frontmostApplicationIds()),
              c.resourceName.isEmpty() ? PasteChord::ctrlV : PasteChord::ctrlShiftV);
    await(service.inject(kDictated, false));
    EXPECT_TRUE(target.waitForText(kDictated)) << target.text().toStdString();
    // After inject completes, the previous text is back. In the slow case the field fetches only
    // 400 ms after the keys, so the restore must wait for that fetch.
    EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous clipboard text"));
  }
}

// Sets done only after the inject task finishes, so the test can poll for completion while the
// event loop runs.
QCoro::Task<> injectAndNote(TextInjectionService& service, QString text, bool& done) {
  auto paste = service.inject(std::move(text), false);
  co_await std::move(paste);
  done = true;
}

// The restore waits on the service's own clock here: only the test moves it on.
TEST_F(X11Paste, AReaderThatAsksTwiceGetsTheTextBothTimesThenThePreviousTextComesBack) {
  ManualClock clock;
  // On a ManualClock, the service's settling wait advances only through clock.advance.
  TextInjectionService settling(makeDesktopPasteBackend(), clock);
  setClipboardWithXclip("previous clipboard text", "UTF8_STRING");
  // The field reads the clipboard, then again 100 ms later, and pastes the second read; both must
  // still give the dictation.
  PasteTarget target({"--second-read-ms", "100"});
  ASSERT_TRUE(target.waitReady());
  bool done = false;
  auto running = injectAndNote(settling, kDictated, done);
  EXPECT_TRUE(target.waitForText(kDictated)) << target.text().toStdString();
  EXPECT_FALSE(done);
  // 299 ms on the service clock is not enough to finish; the further 1 ms reaches 300 ms and lets
  // the restore run.
  clock.advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(test::waitUntil([&] { return done; }, std::chrono::milliseconds(100)));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous clipboard text"));
}

TEST_F(X11Paste, AnImageOnTheClipboardComesBackByteForByte) {
  // A 16x8 PNG is non-text clipboard content; it must come back under image/png byte for byte.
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
  // With copy-to-clipboard on, the dictation stays on the clipboard after the paste instead of the
  // previous text.
  await(service.inject(kDictated, true));
  EXPECT_TRUE(target.waitForText(kDictated));
  EXPECT_EQ(readClipboard("UTF8_STRING"), kDictated.toUtf8());

  // Empties the clipboard and waits until xclip can no longer read any UTF8_STRING.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(waitUntil([] { return !readClipboard("UTF8_STRING"); }));
  await(service.inject(QStringLiteral("second"), false));
  // The field now holds both pastes, in order.
  EXPECT_TRUE(target.waitForText(kDictated + "second"));
  // With no previous content, the clipboard is left empty rather than holding "second".
  EXPECT_EQ(readClipboard("UTF8_STRING"), std::nullopt);
}

TEST_F(X11Paste, WithoutPasteKeysTheTextStaysOnTheClipboardAndTheFailureIsReported) {
  setClipboardWithXclip("previous", "UTF8_STRING");
  QString reported;
  QObject::connect(&service, &TextInjectionService::pasteFailed, [&](const QString& d) { reported = d; });
  const QByteArray display = qgetenv("DISPLAY");
  qputenv("DISPLAY", ":9999");  // the key sender opens its own connection
  // Key sending fails on the unreachable display, so inject throws TextInjectionError and
  // pasteFailed carries a description.
  EXPECT_THROW(await(service.inject(kDictated, false)), TextInjectionError);
  // DISPLAY is restored before the clipboard check, because xclip needs the real display.
  qputenv("DISPLAY", display);
  EXPECT_FALSE(reported.isEmpty());
  // On failure, the previous text is not restored; the dictation stays on the clipboard.
  EXPECT_EQ(readClipboard("UTF8_STRING"), kDictated.toUtf8());
}

TEST_F(X11Paste, CancellingTheWaitRestoresAtOnce) {
  setClipboardWithXclip("previous", "UTF8_STRING");
  CancellationToken token;
  // Nobody fetches: without the cancellation the wait would run to its bound.
  auto task = service.inject(kDictated, false, token);
  // Cancelling right after the start ends the wait early, and await returns with the previous
  // clipboard already back.
  token.cancel();
  await(std::move(task));
  EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous"));
}

namespace {

// Another application's text field as the paste tests see it.
class RealTarget {
 public:
  virtual ~RealTarget() = default;
  // True once the window is up and focused; text() then returns everything that has arrived so
  // far.
  virtual bool waitReady() = 0;
  virtual QString text() = 0;
};

// Qt, Tk and GTK fields that report their text (the paste target's protocol).
class FieldTarget : public RealTarget {
 public:
  // Works with any program that speaks the paste target's READY/TEXT protocol on stdout.
  FieldTarget(const QString& program, const QStringList& args) : field_(program, args) {}
  bool waitReady() override { return field_.waitReady(); }
  QString text() override { return field_.text(); }

 private:
  test::PasteTarget field_;
};

// A real terminal whose shell copies every byte it is given into a file.
class TerminalTarget : public RealTarget {
 public:
  // `command` turns the shell command into the terminal's arguments.
  TerminalTarget(const QString& program, const std::function<QStringList(const QString&)>& command) {
    // The file lives in a temporary directory that is removed along with the target.
    typed_ = dir_.filePath("typed");
    auto env = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale lets the terminal pass multi-byte characters through to cat.
    env.insert("LC_ALL", "C.UTF-8");
    process_.setProcessEnvironment(env);
    // stty turns off line buffering and echo, so each pasted byte reaches cat at once. exec hands
    // the shell's process to cat, and the redirect creates the file as soon as the command runs.
    process_.start(program, command(QStringLiteral("stty -icanon -echo min 1 time 0; exec cat > '%1'").arg(typed_)));
  }
  ~TerminalTarget() override {
    process_.kill();
    process_.waitForFinished(2000);
  }
  bool waitReady() override {
    if (!process_.waitForStarted(10000)) return false;
    QByteArray window;
    const QString pid = QString::number(process_.processId());
    // Polls xdotool until it finds a visible window of the terminal's process; the first id in its
    // output is used.
    if (!waitUntil([&] { return runCommand("xdotool", {"search", "--onlyvisible", "--pid", pid}, &window) == 0; },
                   std::chrono::seconds(20)))
      return false;
    const QString id = QString::fromLatin1(window.split('\n').first().trimmed());
    return waitUntil(
        [&] {
          // Refocuses on each poll until the shell has created the file and a focused application
          // is reported.
          runCommand("xdotool", {"windowfocus", "--sync", id});
          return QFile::exists(typed_) && !frontmostApplicationIds().isEmpty();
        },
        std::chrono::seconds(20));
  }
  QString text() override {
    QFile f(typed_);
    // The file is read as UTF-8; before it exists, the text is empty.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  QTemporaryDir dir_;
  QString typed_;
  QProcess process_;
};

// Arguments for xterm and urxvt, which take the program after -e as separate arguments.
QStringList shellCommand(const QString& command) { return {"-e", "sh", "-c", command}; }

// Keys held through XTest while the paste goes out, as the user's fingers hold them.
struct HeldKeys {
  explicit HeldKeys(QStringList keys) : keys_(std::move(keys)) {
    // Each key is pressed through XTest, and the destructor releases them in the same order.
    for (const QString& key : keys_) runCommand("xdotool", {"keydown", key});
  }
  ~HeldKeys() {
    for (const QString& key : keys_) runCommand("xdotool", {"keyup", key});
  }
  QStringList keys_;
};

}  // namespace

// Every kind of window gets the text by its own paste keys, also while the hotkey's modifier
// (Right Alt of "paste last history") or another modifier is still held.
TEST_F(X11Paste, RealApplicationsGetTheTextWhateverModifierIsHeld) {
  // The Tk and GTK target scripts are found in the source tree.
  const QString dir = qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/dictation";
  struct Target {
    const char* name;
    std::function<std::unique_ptr<RealTarget>()> start;
    PasteChord chord;
  };
  const std::vector<Target> targets = {
      {"Qt QLineEdit", [] { return std::make_unique<FieldTarget>(PARLWISE_PASTE_TARGET, QStringList{"--plain"}); },
       PasteChord::ctrlV},
      {"Tk entry", [&] { return std::make_unique<FieldTarget>("wish", QStringList{dir + "/paste_target_tk.tcl"}); },
       PasteChord::ctrlV},
      {"GTK entry",
       [&] { return std::make_unique<FieldTarget>("/usr/bin/python3", QStringList{dir + "/paste_target_gtk.py"}); },
       PasteChord::ctrlV},
      {"xterm", [] { return std::make_unique<TerminalTarget>("xterm", shellCommand); }, PasteChord::shiftInsert},
      {"rxvt-unicode", [] { return std::make_unique<TerminalTarget>("urxvt", shellCommand); }, PasteChord::ctrlAltV},
      {"lxterminal (VTE)",
       [] {
         // lxterminal gets the whole shell line as one string; the single quotes around the file
         // path survive inside the double quotes.
         return std::make_unique<TerminalTarget>("lxterminal", [](const QString& command) {
           return QStringList{"--no-remote", "-e", "sh -c \"" + command + "\""};
         });
       },
       PasteChord::ctrlShiftV},
  };
  struct Path {
    const char* name;
    QStringList held;
  };
  const std::vector<Path> paths = {
      {"a dictation", {}},
      {"paste last history on its chord, Right Alt still down", {"Alt_R"}},
      {"another modifier held", {"Super_L", "Control_R"}},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    setClipboardWithXclip("previous clipboard text", "UTF8_STRING");
    const auto target = t.start();
    ASSERT_TRUE(target->waitReady());
    // Expected chords: Ctrl+V for the three fields, Shift+Insert for xterm, Ctrl+Alt+V for urxvt,
    // Ctrl+Shift+V for lxterminal.
    EXPECT_EQ(pasteChordFor(frontmostApplicationIds()), t.chord) << frontmostApplicationIds().join(',').toStdString();
    QString expected;
    for (const Path& p : paths) {
      SCOPED_TRACE(p.name);
      {
        // The inner scope releases the held keys as soon as inject returns, before the text is
        // awaited.
        HeldKeys held(p.held);
        await(service.inject(kDictated, false));
      }
      // The same window receives all three pastes, so the expected text grows by one dictation per
      // path.
      expected += kDictated;
      EXPECT_TRUE(waitUntil([&] { return target->text() == expected; }, std::chrono::seconds(10)))
          << target->text().toStdString();
      EXPECT_EQ(readClipboard("UTF8_STRING"), QByteArray("previous clipboard text"));
      expected = target->text();  // go on from what arrived
    }
  }
}

// xterm pastes the primary selection: it offers the text for the paste and has its own
// contents back afterwards.
TEST_F(X11Paste, ThePrimarySelectionComesBackAfterAnXtermPaste) {
  QProcess owner;
  // With -quiet, xclip stays in the foreground and owns the primary selection until killed,
  // serving what it reads from stdin.
  owner.start("xclip", {"-selection", "primary", "-quiet"});
  ASSERT_TRUE(owner.waitForStarted(5000));
  owner.write("what the user had selected");
  owner.closeWriteChannel();
  const auto readPrimary = [] {
    QProcess p;
    p.start("xclip", {"-selection", "primary", "-o"});
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(5));
    return p.readAllStandardOutput();
  };
  // Waits until the owner actually serves the selection before the paste begins.
  ASSERT_TRUE(waitUntil([&] { return readPrimary() == "what the user had selected"; }, std::chrono::seconds(5)));
  TerminalTarget xterm("xterm", shellCommand);
  ASSERT_TRUE(xterm.waitReady());
  await(service.inject(kDictated, false));
  EXPECT_TRUE(waitUntil([&] { return xterm.text() == kDictated; }, std::chrono::seconds(10))) << xterm.text().toStdString();
  // After xterm's paste, the primary selection must again give the user's own text.
  EXPECT_TRUE(waitUntil([&] { return readPrimary() == "what the user had selected"; }, std::chrono::seconds(5)));
  owner.kill();
  owner.waitForFinished(2000);
}
