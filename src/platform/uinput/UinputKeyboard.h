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

// The events of Ctrl+V (Ctrl+Shift+V when `withShift`), each press and release followed by
// a report so the compositor sees them in order.
std::vector<KeyEvent> pasteChordEvents(bool withShift);

// True when /dev/uinput can be opened for writing: the paste permission on Wayland.
bool uinputWritable(const QString& device = QStringLiteral("/dev/uinput"));

class UinputKeyboard {
 public:
  using Writer = std::function<bool(const KeyEvent&)>;
  // Writes through `writer`; the default writer creates the virtual device on `device`.
  explicit UinputKeyboard(const QString& device = QStringLiteral("/dev/uinput"));
  explicit UinputKeyboard(Writer writer);
  ~UinputKeyboard();
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  bool isOpen() const { return bool(writer_); }
  bool sendPasteChord(bool withShift);

 private:
  int fd_ = -1;
  Writer writer_;
};

}  // namespace parlwise::uinput
