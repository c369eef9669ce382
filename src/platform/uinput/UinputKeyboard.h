#pragma once
// Synthetic key presses on Wayland sessions: a virtual keyboard made through /dev/uinput.
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace parlwise::uinput {

struct KeyEvent {
  uint16_t type;
  uint16_t code;
  int32_t value;
  bool operator==(const KeyEvent&) const = default;
};

// The events of `key` with the `modifiers` (evdev key codes), each press and release
// followed by a report so the compositor sees them in order.
std::vector<KeyEvent> chordEvents(const std::vector<uint16_t>& modifiers, uint16_t key);

// The modifier keys held down on the machine's keyboards now (read from their evdev devices).
std::vector<uint16_t> heldModifierKeys();

// True when /dev/uinput can be opened for writing: the paste permission on Wayland.
bool uinputWritable(const QString& device = QStringLiteral("/dev/uinput"));

class UinputKeyboard {
 public:
  using Writer = std::function<bool(const KeyEvent&)>;
  using HeldKeys = std::function<std::vector<uint16_t>()>;
  // The longest a chord waits for the user's own modifiers to come up.
  static constexpr int kReleaseBoundMs = 600;

  // Writes through `writer`; the default writer creates the virtual device on `device`.
  explicit UinputKeyboard(const QString& device = QStringLiteral("/dev/uinput"));
  explicit UinputKeyboard(Writer writer, HeldKeys held = heldModifierKeys);
  ~UinputKeyboard();
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  bool isOpen() const { return bool(writer_); }
  // The keys of our own device cannot lift a modifier the user holds on another keyboard, and
  // the compositor would add it to the chord: waits (bounded) until no other modifier is down.
  bool sendChord(const std::vector<uint16_t>& modifiers, uint16_t key);

 private:
  void waitForOtherModifiers(const std::vector<uint16_t>& modifiers);

  int fd_ = -1;
  Writer writer_;
  HeldKeys held_ = heldModifierKeys;
};

}  // namespace parlwise::uinput
