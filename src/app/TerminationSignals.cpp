/*
 * Turns SIGTERM and SIGINT into a quit from the event loop by the self-pipe method. The handler
 * writes the signal number as one byte to a non-blocking pipe. A socket notifier on the read end
 * calls drain, which emits received for each byte, and the connected lambda logs, sets
 * stopRequested_ and queues QCoreApplication::quit. The pipe descriptors live at file scope, so
 * they are shared process-wide.
 */
#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcSignals, "Signals")

namespace parlwise {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
int pipeFds[2] = {-1, -1};

void onSignal(int number) {
  // The handler can interrupt any code, and write may change errno, so errno is restored before
  // returning.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // Because the pipe is non-blocking, a full pipe drops the byte rather than stalling inside the
  // handler.
  [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) sigaction(number, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  // On failure no handler is installed and notifier_ stays null, so the signals keep their default
  // action and the destructor does nothing.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    qCWarning(lcSignals, "No pipe for the termination signals: %s", std::strerror(errno));
    return;
  }
  notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
  connect(this, &TerminationSignals::received, this, [this](int number) {
    qCInfo(lcSignals, "Received %s, quitting", number == SIGTERM ? "SIGTERM" : "SIGINT");
    stopRequested_ = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  });
  setHandler(onSignal);
}

TerminationSignals::~TerminationSignals() {
  if (!notifier_) return;
  // The default handling is restored before the pipe is closed, so a late signal cannot write to a
  // closed descriptor.
  setHandler(SIG_DFL);
  delete notifier_;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
}

void TerminationSignals::drain() {
  unsigned char byte = 0;
  while (::read(pipeFds[0], &byte, 1) == 1) emit received(byte);
}

}  // namespace parlwise
