#pragma once
// The text field of another X client (tests/dictation/paste_target.cpp): started with its
// arguments, it reports its X window, when it holds the focus and every change of its text.
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

#include "TestSupport.h"

namespace parlwise::test {

class PasteTarget {
 public:
  // `resourceName` poses as another application to the front-window lookup (RESOURCE_NAME).
  explicit PasteTarget(const QString& program, const QStringList& args = {}, const QString& resourceName = {}) {
    if (!resourceName.isEmpty()) {
      auto env = QProcessEnvironment::systemEnvironment();
      env.insert("RESOURCE_NAME", resourceName);
      process_.setProcessEnvironment(env);
    }
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("WINDOW ")) window_ = line.mid(7).toUInt();
        if (line == "READY") ready_ = true;
        if (line.startsWith("TEXT ")) text_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
        if (line == "TEXT") text_.clear();
      }
    });
    process_.start(program, args);
  }
  ~PasteTarget() {
    process_.kill();
    process_.waitForFinished(2000);
  }
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;

  bool waitReady() { return waitUntil([this] { return ready_; }, std::chrono::seconds(20)); }
  bool waitForText(const QString& t) { return waitUntil([&] { return text_ == t; }, std::chrono::seconds(20)); }
  const QString& text() const { return text_; }
  quint32 window() const { return window_; }

 private:
  QProcess process_;
  bool ready_ = false;
  quint32 window_ = 0;
  QString text_;
};

}  // namespace parlwise::test
