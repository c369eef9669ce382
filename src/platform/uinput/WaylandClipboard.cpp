#include "platform/uinput/WaylandClipboard.h"

#include <QStandardPaths>

namespace parlwise::uinput {
namespace {

const QString kTextType = QStringLiteral("text/plain;charset=utf-8");

QByteArray pasted(const QStringList& args, bool* ok) {
  QProcess p;
  p.start(QStringLiteral("wl-paste"), args);
  // A busy desktop can take a while to answer; a snapshot that gives up loses the user's clipboard.
  *ok = p.waitForFinished(3000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  return p.readAllStandardOutput();
}

}  // namespace

QString restorableType(const QStringList& types) {
  for (const char* text : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"}) {
    if (types.contains(QLatin1String(text))) return QString::fromLatin1(text);
  }
  return types.value(0);
}

WaylandClipboard::WaylandClipboard(QObject* parent) : QObject(parent) {}

WaylandClipboard::~WaylandClipboard() { stopServing(); }

bool WaylandClipboard::available() {
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !QStandardPaths::findExecutable("wl-copy").isEmpty() &&
         !QStandardPaths::findExecutable("wl-paste").isEmpty();
}

ClipboardSnapshot WaylandClipboard::snapshot() const {
  bool ok = false;
  const QByteArray listed = pasted({QStringLiteral("--list-types")}, &ok);
  if (!ok) return {};
  QStringList types;
  for (const QByteArray& type : listed.split('\n'))
    if (!type.isEmpty()) types.append(QString::fromUtf8(type));
  // Only what a restore can offer back is read: every wl-paste may briefly take the focus.
  const QString type = restorableType(types);
  if (type.isEmpty()) return {};
  const QByteArray data = pasted({QStringLiteral("--no-newline"), QStringLiteral("--type"), type}, &ok);
  if (!ok) return {};
  return {{type, data}};
}

bool WaylandClipboard::setText(const QString& text) {
  stopServing();
  text_ = text.toUtf8();
  return offer(true);
}

// The first offer serves one paste, so that its end tells that the text was taken. That first
// reader may be a clipboard manager rather than the paste's target, and a reader may ask twice:
// the text is offered again until the restore.
bool WaylandClipboard::offer(bool once) {
  auto* p = new QProcess(this);
  QStringList args{QStringLiteral("--foreground")};  // the process stays ours to stop
  if (once) args << QStringLiteral("--paste-once");
  args << QStringLiteral("--type") << kTextType;
  p->start(QStringLiteral("wl-copy"), args);
  if (!p->waitForStarted(1000)) {
    p->deleteLater();
    return false;
  }
  p->write(text_);
  p->closeWriteChannel();
  connect(p, &QProcess::finished, this, [this, p, once](int code, QProcess::ExitStatus status) {
    p->deleteLater();
    if (serving_ != p) return;  // stopped
    serving_ = nullptr;
    if (!once || status != QProcess::NormalExit || code != 0) return;
    offer(false);
    emit textFetched();
  });
  serving_ = p;
  return true;
}

void WaylandClipboard::restore(const ClipboardSnapshot& snapshot) {
  stopServing();
  text_.clear();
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
