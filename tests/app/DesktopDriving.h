#pragma once
// Driving the real application process like a user: synthetic keys through XTest, child
// processes whose output is collected, and the text the paste target reports.
#include <QProcess>
#include <QString>
#include <QTest>
#include <chrono>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "TestSupport.h"

namespace parlwise::test {

inline void sendKey(KeySym sym, bool press) {
  Display* dpy = XOpenDisplay(nullptr);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press, 0);
  XFlush(dpy);
  XCloseDisplay(dpy);
}

// Types the text through the X server's keyboard as a person does, one key about every 120 ms
// with the event loop running between them: letters, digits and blanks, capitals with Shift.
inline void typeOnKeyboard(const QString& text, std::chrono::milliseconds perKey = std::chrono::milliseconds(120)) {
  Display* dpy = XOpenDisplay(nullptr);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  for (const QChar c : text) {
    const KeyCode key = XKeysymToKeycode(dpy, c == u' ' ? KeySym(XK_space) : KeySym(c.toLower().unicode()));
    if (c.isUpper()) XTestFakeKeyEvent(dpy, shift, True, 0);
    XTestFakeKeyEvent(dpy, key, True, 0);
    XTestFakeKeyEvent(dpy, key, False, 0);
    if (c.isUpper()) XTestFakeKeyEvent(dpy, shift, False, 0);
    XFlush(dpy);
    QTest::qWait(int(perKey.count()));
  }
  XCloseDisplay(dpy);
}

// A child process whose output lines are collected as they arrive.
struct Child {
  QProcess process;
  QByteArray output;
  explicit Child(const QString& program, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                 const QStringList& args = {}) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
    process.start(program, args);
  }
  ~Child() {
    process.terminate();
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(1000);
  }
};

// The field's text as the paste target last reported it ("TEXT <hex>" lines); none before.
inline std::optional<QString> lastFieldText(const QByteArray& output) {
  const int at = output.lastIndexOf("TEXT ");
  if (at < 0) return std::nullopt;
  const int end = output.indexOf('\n', at);
  if (end < 0) return std::nullopt;
  return QString::fromUtf8(QByteArray::fromHex(output.mid(at + 5, end - at - 5)));
}

// Waits for the paste target to report a non-empty field text; std::nullopt when none came.
inline std::optional<QString> waitForFieldText(const QByteArray& output, std::chrono::milliseconds timeout) {
  QString typed;
  const bool arrived = waitUntil(
      [&] {
        const auto text = lastFieldText(output);
        if (!text) return false;
        typed = *text;
        return !typed.trimmed().isEmpty();
      },
      timeout);
  if (!arrived) return std::nullopt;
  return typed;
}

}  // namespace parlwise::test
