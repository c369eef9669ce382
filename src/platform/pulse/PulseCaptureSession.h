#pragma once
// A record stream on the default capture source in the source's own sample format. Chunks
// arrive one at a time, in order, on the stream's own thread.
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/pulse/PulseSource.h"

namespace parlwise::pulse {

struct SampleChunk {
  SampleSpec spec;
  std::vector<char> bytes;  // interleaved frames in spec's sample type (native endianness)
};

class PulseCaptureError : public std::runtime_error {
 public:
  enum class Code { serverUnavailable, noSource, cannotCreateStream, cannotConnectStream };
  PulseCaptureError(Code code, const std::string& what) : std::runtime_error(what), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

class PulseCaptureSession {
 public:
  using ChunkHandler = std::function<void(const SampleChunk&)>;
  PulseCaptureSession();
  ~PulseCaptureSession();
  PulseCaptureSession(const PulseCaptureSession&) = delete;
  PulseCaptureSession& operator=(const PulseCaptureSession&) = delete;

  // Blocks until the stream records; throws PulseCaptureError.
  void start(ChunkHandler handler);
  // Returns once no further chunk will be delivered.
  void stop();
  bool isRunning() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlwise::pulse
