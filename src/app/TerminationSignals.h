#pragma once
// SIGTERM and SIGINT (log-out, a service stop, kill, Ctrl+C) end the process like the Quit
// entry: the handler only writes the signal to a pipe, and the event loop reads it and quits,
// so the shutdown step runs.
#include <QObject>

class QSocketNotifier;

namespace parlwise {

class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  // One per process; restores the default handling when destroyed.
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // A signal was taken: a quit asked for before the event loop ran is asked for again.
  bool stopRequested() const { return stopRequested_; }

 signals:
  void received(int signalNumber);

 private:
  void drain();

  QSocketNotifier* notifier_ = nullptr;
  bool stopRequested_ = false;
};

}  // namespace parlwise
