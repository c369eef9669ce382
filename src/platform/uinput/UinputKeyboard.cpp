/*
 * Builds key chords as evdev events and writes them to a virtual keyboard created through uinput,
 * or to a writer injected by the second constructor. Before a chord, sendChord() polls the
 * modifiers held on the real keyboards, read from /dev/input, and waits a bounded time until only
 * the chord's own modifiers are down.
 */
#include "platform/uinput/UinputKeyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace parlwise::uinput {

namespace {

constexpr std::array<uint16_t, 8> kModifierKeys = {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                                                   KEY_LEFTALT,  KEY_RIGHTALT,  KEY_LEFTMETA,  KEY_RIGHTMETA};
// The keys our device may send.
constexpr std::array<uint16_t, 5> kDeviceKeys = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_V, KEY_INSERT};

// Bits are packed least significant first within each byte: key 29 is bit 5 of byte 3.
bool bitSet(const unsigned char* bits, int bit) { return bits[bit / 8] & (1 << (bit % 8)); }

}  // namespace

// Modifiers go down in order and come up in reverse around the key: {KEY_LEFTCTRL} with KEY_V
// gives eight events, Ctrl down, V down, V up, Ctrl up, each followed by its report.
std::vector<KeyEvent> chordEvents(const std::vector<uint16_t>& modifiers, uint16_t key) {
  std::vector<KeyEvent> events;
  auto send = [&](uint16_t code, int32_t value) {
    events.push_back({EV_KEY, code, value});
    events.push_back({EV_SYN, SYN_REPORT, 0});
  };
  for (const uint16_t modifier : modifiers) send(modifier, 1);
  send(key, 1);
  send(key, 0);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, 0);
  return events;
}

std::vector<uint16_t> heldModifierKeys() {
  std::vector<uint16_t> held;
  const QDir dir(QStringLiteral("/dev/input"));
  for (const QString& name : dir.entryList({QStringLiteral("event*")}, QDir::System)) {
    const int fd = ::open(dir.filePath(name).toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A device that cannot be opened is skipped, so the result covers only the devices this
    // process can read.
    if (fd < 0) continue;
    unsigned char keys[KEY_MAX / 8 + 1] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof keys), keys) >= 0) {
      for (const uint16_t code : kModifierKeys) {
        // A modifier held on two devices is listed once.
        if (bitSet(keys, code) && std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
      }
    }
    ::close(fd);
  }
  return held;
}

bool uinputWritable(const QString& device) {
  return ::access(device.toLocal8Bit().constData(), W_OK) == 0;
}

UinputKeyboard::UinputKeyboard(const QString& device) {
  const int fd = ::open(device.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // On any failure fd_ stays -1 and writer_ stays empty, so isOpen() is false and sendChord()
  // returns false.
  if (fd < 0) return;
  bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  // The device is registered for the keys in kDeviceKeys alone; ok turns false at the first ioctl
  // that fails, and && skips the rest.
  for (int code : kDeviceKeys) ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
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

// No device is created here: fd_ stays -1, so the destructor has nothing to destroy.
UinputKeyboard::UinputKeyboard(Writer writer, HeldKeys held) : writer_(std::move(writer)), held_(std::move(held)) {}

UinputKeyboard::~UinputKeyboard() {
  if (fd_ >= 0) {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
}

void UinputKeyboard::waitForOtherModifiers(const std::vector<uint16_t>& modifiers) {
  if (!held_) return;
  // Example: the user still holds Right Shift when a Ctrl+V chord starts; the held keys are polled
  // every 10 ms until Shift comes up or 600 ms pass, and the chord is sent either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReleaseBoundMs);
  for (;;) {
    const std::vector<uint16_t> held = held_();
    const bool other = std::any_of(held.begin(), held.end(), [&](uint16_t code) {
      return std::find(modifiers.begin(), modifiers.end(), code) == modifiers.end();
    });
    if (!other || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool UinputKeyboard::sendChord(const std::vector<uint16_t>& modifiers, uint16_t key) {
  if (!writer_) return false;
  waitForOtherModifiers(modifiers);
  for (const KeyEvent& e : chordEvents(modifiers, key)) {
    // Stops at the first event that fails to write and leaves the rest unsent.
    if (!writer_(e)) return false;
  }
  return true;
}

}  // namespace parlwise::uinput
