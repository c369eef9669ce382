#pragma once
// The sound server's default capture source and playback sink, read over libpulse (PipeWire
// serves the same protocol).
#include <cstdint>
#include <optional>
#include <string>

namespace parlwise::pulse {

enum class SampleType { Unsupported, S16, S32, Float32 };

struct SampleSpec {
  SampleType type = SampleType::Unsupported;
  uint32_t rate = 0;
  uint32_t channels = 0;
  bool operator==(const SampleSpec&) const = default;
};

struct SourceInfo {
  std::string name;
  std::string bus;  // the "device.bus" property, e.g. "bluetooth", "usb", "pci"; may be empty
  SampleSpec spec;
};

// Absent when the server cannot be reached or has no default source.
std::optional<SourceInfo> defaultSource();
// The default playback sink's name, read afresh from the server; absent when unreachable.
std::optional<std::string> defaultSinkName();

}  // namespace parlwise::pulse
