/*
 * Records from the default capture source through a PulseAudio threaded main loop and hands each
 * block of samples to a handler. start builds loop, context and record stream in that order while
 * holding the loop lock, waits on the state callbacks' signals until each is ready, and throws a
 * PulseCaptureError after undoing everything when a step fails. Chunks are delivered on the loop's
 * own thread. stop, also run by the destructor, tears down stream and context under the lock and
 * then frees the loop.
 */
#include "platform/pulse/PulseCaptureSession.h"

#include <pulse/pulseaudio.h>

#include <atomic>

namespace parlwise::pulse {
namespace {

pa_sample_format_t toFormat(SampleType type) {
  switch (type) {
    case SampleType::S16: return PA_SAMPLE_S16NE;
    case SampleType::S32: return PA_SAMPLE_S32NE;
    case SampleType::Float32: return PA_SAMPLE_FLOAT32NE;
    // Any value not listed maps to float samples.
    default: return PA_SAMPLE_FLOAT32NE;
  }
}

}  // namespace

struct PulseCaptureSession::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  SampleSpec spec;
  ChunkHandler handler;
  std::atomic<bool> running{false};

  // Both state callbacks only wake the thread blocked in pa_threaded_mainloop_wait inside start,
  // which then reads the state itself.
  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
  }
  static void onStreamState(pa_stream*, void* data) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
  }
  static void onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    const void* bytes = nullptr;
    size_t length = 0;
    // Drains everything readable in one call; a failed peek or zero length ends it. Each fragment
    // is copied into a chunk before pa_stream_drop releases it, so the handler may keep the bytes,
    // and a null pointer with a nonzero length is dropped without reaching the handler.
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      if (bytes && self->handler) {
        SampleChunk chunk{self->spec, {}};
        chunk.bytes.assign(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + length);
        self->handler(chunk);
      }
      pa_stream_drop(stream);
    }
  }

  // Callbacks are removed before disconnecting, so no state or read callback reaches this Impl
  // once teardown starts; must run with the loop lock held.
  void teardownLocked() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
  }
  void shutdown() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    teardownLocked();
    pa_threaded_mainloop_unlock(loop);
    // The lock is released before stopping, since the loop thread takes it to run callbacks and
    // stopping waits for that thread.
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    // The handler is cleared only after the loop thread has stopped, so onRead never sees it
    // change mid-call.
    handler = nullptr;
    running = false;
  }
};

PulseCaptureSession::PulseCaptureSession() : impl_(std::make_unique<Impl>()) {}
PulseCaptureSession::~PulseCaptureSession() { stop(); }

bool PulseCaptureSession::isRunning() const { return impl_->running; }

void PulseCaptureSession::start(ChunkHandler handler) {
  // Starting again first ends any running session, so each start gets a fresh loop, context and
  // stream.
  stop();
  const auto source = defaultSource();
  if (!source) throw PulseCaptureError(PulseCaptureError::Code::noSource, "No default capture source.");
  Impl& s = *impl_;
  s.spec = source->spec;
  // A source whose sample type is Unsupported is recorded as Float32; rate and channels stay as
  // the source reports them.
  if (s.spec.type == SampleType::Unsupported) s.spec.type = SampleType::Float32;
  s.handler = std::move(handler);
  s.loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(s.loop, "BluetoothCapture");
  pa_threaded_mainloop_lock(s.loop);
  // Unlocks before shutdown because shutdown takes the lock itself; the throw leaves start, so no
  // step after a failed one runs.
  auto fail = [&](PulseCaptureError::Code code, const char* what) {
    pa_threaded_mainloop_unlock(s.loop);
    s.shutdown();
    throw PulseCaptureError(code, what);
  };
  if (pa_threaded_mainloop_start(s.loop) < 0) fail(PulseCaptureError::Code::serverUnavailable, "Sound server thread failed.");
  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Parlwise");
  pa_context_set_state_callback(s.context, Impl::onContextState, &s);
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    fail(PulseCaptureError::Code::serverUnavailable, "Cannot connect to the sound server.");
  // pa_threaded_mainloop_wait releases the lock while waiting for onContextState's signal; any
  // state that is not good, such as failed or terminated, aborts.
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(s.context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) fail(PulseCaptureError::Code::serverUnavailable, "Cannot connect to the sound server.");
    pa_threaded_mainloop_wait(s.loop);
  }
  const pa_sample_spec spec{toFormat(s.spec.type), s.spec.rate, uint8_t(s.spec.channels)};
  s.stream = pa_stream_new(s.context, "Dictation", &spec, nullptr);
  if (!s.stream) fail(PulseCaptureError::Code::cannotCreateStream, "Cannot create a record stream.");
  pa_stream_set_state_callback(s.stream, Impl::onStreamState, &s);
  pa_stream_set_read_callback(s.stream, Impl::onRead, &s);
  // Short fragments: about 10 ms per chunk.
  pa_buffer_attr attr{};
  // uint32_t(-1) leaves maxlength to the server's default.
  attr.maxlength = uint32_t(-1);
  // At 48000 Hz with 2 channels of float32, 10 ms is 480 frames of 8 bytes, so fragsize is 3840
  // bytes.
  attr.fragsize = uint32_t(pa_usec_to_bytes(10'000, &spec));
  if (pa_stream_connect_record(s.stream, source->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    fail(PulseCaptureError::Code::cannotConnectStream, "Cannot record from the capture source.");
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(s.stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) fail(PulseCaptureError::Code::cannotConnectStream, "Cannot record from the capture source.");
    pa_threaded_mainloop_wait(s.loop);
  }
  // running becomes true only once the stream is ready; shutdown clears it again.
  s.running = true;
  pa_threaded_mainloop_unlock(s.loop);
}

void PulseCaptureSession::stop() { impl_->shutdown(); }

}  // namespace parlwise::pulse
