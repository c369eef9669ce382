#pragma once
// A Wayland compositor of the test's own: weston drawing into a private Xvfb. Its headless
// backend has no seat, and a clipboard needs one. While it lives, WAYLAND_DISPLAY points every
// client the test starts (wl-copy, wl-paste) at it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "TestSupport.h"

namespace parlwise::test {

class NestedWeston {
 public:
  NestedWeston() {
    if (QStandardPaths::findExecutable("weston").isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty()) return;
    // The display number on standard output once the server takes clients.
    xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    if (!waitUntil([&] { return xvfb_.canReadLine(); }, std::chrono::seconds(20))) return;
    const QByteArray display = ":" + xvfb_.readLine().trimmed();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(display));
    env.insert("XDG_RUNTIME_DIR", runtime_.path());  // a private folder of mode 0700, as weston wants
    weston_.setProcessEnvironment(env);
    weston_.setStandardOutputFile(runtime_.filePath("weston.log"));
    weston_.setStandardErrorFile(runtime_.filePath("weston.log"));
    weston_.start("weston", {"--backend=x11-backend.so", "--use-pixman", "--socket=wayland-test", "--idle-time=0",
                             "--width=640", "--height=480"});
    const QString socket = runtime_.filePath("wayland-test");
    if (!waitUntil([&] { return QFile::exists(socket); }, std::chrono::seconds(30))) return;
    display_ = std::make_unique<ScopedEnvironmentVariable>("WAYLAND_DISPLAY", socket.toLocal8Bit());
    // The seat exists once a client can take the clipboard.
    running_ = waitUntil([] { return runCommand("wl-copy", {"--clear"}) == 0; }, std::chrono::seconds(30));
  }
  ~NestedWeston() {
    display_.reset();
    for (QProcess* p : {&weston_, &xvfb_}) {
      p->terminate();
      if (!p->waitForFinished(5000)) p->kill();
      p->waitForFinished(2000);
    }
  }
  NestedWeston(const NestedWeston&) = delete;
  NestedWeston& operator=(const NestedWeston&) = delete;

  bool running() const { return running_; }
  QString log() const { return runtime_.filePath("weston.log"); }

 private:
  QTemporaryDir runtime_;
  QProcess xvfb_;
  QProcess weston_;
  std::unique_ptr<ScopedEnvironmentVariable> display_;
  bool running_ = false;
};

}  // namespace parlwise::test
