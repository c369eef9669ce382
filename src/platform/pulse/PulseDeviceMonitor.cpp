/*
 * Keeps a libpulse context on a threaded main loop, subscribed to source and server events, and
 * turns those events into calls of the one change callback. The constructor blocks under the loop
 * lock until the first default-source name has been read or the connection stops being good. That
 * first reading only records the name. After it, server events re-read the default source and
 * report a change only when the name differs, while sources appearing or disappearing are reported
 * at once. The callbacks run on the loop thread.
 */
#include "platform/pulse/PulseDeviceMonitor.h"

#include <pulse/pulseaudio.h>

#include <string>

namespace parlwise::pulse {

struct PulseDeviceMonitor::Impl {
  std::function<void()> onChange;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string defaultSource;
  // Set by the first server-info reply and never cleared; the constructor waits on it, and
  // isWatching reads it.
  bool watching = false;

  static void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = info && info->default_source_name ? info->default_source_name : "";
    // The first reply has nothing to compare with, so it only seeds defaultSource.
    const bool changed = self->watching && name != self->defaultSource;
    self->defaultSource = name;
    self->watching = true;
    pa_threaded_mainloop_signal(self->loop, 0);
    if (changed) self->onChange();
  }
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
      self->onChange();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // A server event may be a new default source, so the name is fetched again and compared in
      // onServerInfo.
      if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, self)) pa_operation_unref(op);
    }
  }
  static void onState(pa_context* context, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(context, onEvent, self);
      const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
      if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, self)) pa_operation_unref(op);
    }
    // Signalled on every state change, not only READY, so the constructor's wait also ends when
    // the context fails.
    pa_threaded_mainloop_signal(self->loop, 0);
  }
};

PulseDeviceMonitor::PulseDeviceMonitor(std::function<void()> onChange) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.onChange = std::move(onChange);
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return;
  pa_threaded_mainloop_set_name(s.loop, "AudioDeviceMonitor");
  pa_threaded_mainloop_lock(s.loop);
  if (pa_threaded_mainloop_start(s.loop) >= 0) {
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Parlwise");
    pa_context_set_state_callback(s.context, Impl::onState, &s);
    // With NOAUTOSPAWN, a missing server leaves the monitor idle and isWatching false.
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      // Wait until the subscription and the first default-source reading are in place.
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)) && !s.watching) pa_threaded_mainloop_wait(s.loop);
    }
  }
  pa_threaded_mainloop_unlock(s.loop);
}

PulseDeviceMonitor::~PulseDeviceMonitor() {
  Impl& s = *impl_;
  if (!s.loop) return;
  pa_threaded_mainloop_lock(s.loop);
  if (s.context) {
    // Callbacks are detached before the disconnect so that none reaches Impl during teardown.
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
  }
  pa_threaded_mainloop_unlock(s.loop);
  // libpulse needs the loop unlocked before its thread is stopped.
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
}

bool PulseDeviceMonitor::isWatching() const { return impl_->watching; }

}  // namespace parlwise::pulse
