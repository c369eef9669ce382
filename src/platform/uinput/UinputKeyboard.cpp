#include "platform/uinput/UinputKeyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace parlwise::uinput {

std::vector<KeyEvent> pasteChordEvents(bool withShift) {
  std::vector<KeyEvent> events;
  auto key = [&](uint16_t code, int32_t value) {
    events.push_back({EV_KEY, code, value});
    events.push_back({EV_SYN, SYN_REPORT, 0});
  };
  key(KEY_LEFTCTRL, 1);
  if (withShift) key(KEY_LEFTSHIFT, 1);
  key(KEY_V, 1);
  key(KEY_V, 0);
  if (withShift) key(KEY_LEFTSHIFT, 0);
  key(KEY_LEFTCTRL, 0);
  return events;
}

bool uinputWritable(const QString& device) {
  return ::access(device.toLocal8Bit().constData(), W_OK) == 0;
}

UinputKeyboard::UinputKeyboard(const QString& device) {
  const int fd = ::open(device.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}) ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::strncpy(setup.name, "Parlwise paste keyboard", UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  // The compositor needs a moment to pick up a new input device before it takes keys from it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writer_ = [fd](const KeyEvent& e) {
    input_event ev{};
    ev.type = e.type;
    ev.code = e.code;
    ev.value = e.value;
    return ::write(fd, &ev, sizeof ev) == ssize_t(sizeof ev);
  };
}

UinputKeyboard::UinputKeyboard(Writer writer) : writer_(std::move(writer)) {}

UinputKeyboard::~UinputKeyboard() {
  if (fd_ >= 0) {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
}

bool UinputKeyboard::sendPasteChord(bool withShift) {
  if (!writer_) return false;
  for (const KeyEvent& e : pasteChordEvents(withShift)) {
    if (!writer_(e)) return false;
  }
  return true;
}

}  // namespace parlwise::uinput
