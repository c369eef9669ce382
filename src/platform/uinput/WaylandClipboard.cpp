#include "platform/uinput/WaylandClipboard.h"

#include <QStandardPaths>

namespace parlwise::uinput {
namespace {

QByteArray run(const QStringList& args, bool* ok) {
  QProcess p;
  p.start(QStringLiteral("wl-paste"), args);
  *ok = p.waitForFinished(1000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  return p.readAllStandardOutput();
}

}  // namespace

WaylandClipboard::WaylandClipboard(QObject* parent) : QObject(parent) {}

WaylandClipboard::~WaylandClipboard() { stopServing(); }

bool WaylandClipboard::available() {
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !QStandardPaths::findExecutable("wl-copy").isEmpty() &&
         !QStandardPaths::findExecutable("wl-paste").isEmpty();
}

ClipboardSnapshot WaylandClipboard::snapshot() const {
  ClipboardSnapshot out;
  bool ok = false;
  const QByteArray types = run({QStringLiteral("--list-types")}, &ok);
  if (!ok) return out;
  for (const QByteArray& type : types.split('\n')) {
    if (type.isEmpty()) continue;
    const QByteArray data = run({QStringLiteral("--no-newline"), QStringLiteral("--type"), QString::fromUtf8(type)}, &ok);
    if (ok) out.emplace_back(QString::fromUtf8(type), data);
  }
  return out;
}

bool WaylandClipboard::setText(const QString& text) {
  stopServing();
  auto* p = new QProcess(this);
  // --foreground keeps the process ours; --paste-once makes its exit mean "fetched".
  p->start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("--paste-once"),
                                       QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")});
  if (!p->waitForStarted(1000)) {
    p->deleteLater();
    return false;
  }
  p->write(text.toUtf8());
  p->closeWriteChannel();
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus status) {
    if (serving_ == p && status == QProcess::NormalExit && code == 0) emit textFetched();
    p->deleteLater();
  });
  serving_ = p;
  return true;
}

void WaylandClipboard::restore(const ClipboardSnapshot& snapshot) {
  stopServing();
  if (snapshot.empty()) {
    QProcess::execute(QStringLiteral("wl-copy"), {QStringLiteral("--clear")});
    return;
  }
  QProcess p;
  p.start(QStringLiteral("wl-copy"), {QStringLiteral("--type"), snapshot.front().first});
  if (!p.waitForStarted(1000)) return;
  p.write(snapshot.front().second);
  p.closeWriteChannel();
  p.waitForFinished(1000);
}

void WaylandClipboard::stopServing() {
  if (!serving_) return;
  QProcess* p = serving_;
  serving_ = nullptr;
  p->kill();
  p->waitForFinished(200);
  p->deleteLater();
}

}  // namespace parlwise::uinput
