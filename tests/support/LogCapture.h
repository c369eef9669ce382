#pragma once
// Collects every log message (from any thread) while it lives, for tests that check log lines.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <mutex>

namespace parlwise::test {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      std::lock_guard lock(mutex_);
      lines_ << m;
    });
  }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int count(const QString& line) const {
    std::lock_guard lock(mutex_);
    return int(lines_.count(line));
  }
  // Every captured line that holds `text` anywhere.
  QStringList linesContaining(const QString& text) const {
    std::lock_guard lock(mutex_);
    return lines_.filter(text);
  }
  int countStartingWith(const QString& prefix) const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(prefix); }));
  }

 private:
  static inline std::mutex mutex_;
  static inline QStringList lines_;
  QtMessageHandler previous_;
};

}  // namespace parlwise::test
