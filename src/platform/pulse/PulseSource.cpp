/*
 * Answers one-off questions about the sound server's defaults by running a private, non-threaded
 * libpulse main loop until a chain of callbacks ends. Each question fills one Query. Once the
 * context is READY it asks for server info. That reply either ends the query (sink name only, or
 * no default source) or asks for the default source's details, whose end-of-list marker ends it.
 * run drives the loop under a two-second limit and tears down context and loop before it returns.
 */
#include "platform/pulse/PulseSource.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace parlwise::pulse {
namespace {

// Only native-endian 16-bit and 32-bit integer and 32-bit float formats map to a type; any other
// format becomes Unsupported.
SampleSpec toSpec(const pa_sample_spec& spec) {
  SampleSpec out;
  out.rate = spec.rate;
  out.channels = spec.channels;
  switch (spec.format) {
    case PA_SAMPLE_S16NE: out.type = SampleType::S16; break;
    case PA_SAMPLE_S32NE: out.type = SampleType::S32; break;
    case PA_SAMPLE_FLOAT32NE: out.type = SampleType::Float32; break;
    default: out.type = SampleType::Unsupported; break;
  }
  return out;
}

struct Query {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // done means the callback chain reached its end; failed means the context went down or a request
  // could not be sent. Only done counts in run.
  bool done = false;
  bool failed = false;
  // Only the server's answer is wanted, not the default source's details.
  bool serverInfoOnly = false;
  std::string defaultName;
  std::string defaultSinkName;
  std::optional<SourceInfo> result;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  // Any nonzero eol ends the list, so a failed lookup still finishes the query; result then stays
  // empty and defaultSource returns nothing.
  if (eol != 0) {
    q->done = true;
    return;
  }
  if (!info) return;
  SourceInfo s;
  s.name = info->name ? info->name : "";
  if (const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS)) s.bus = bus;
  s.spec = toSpec(info->sample_spec);
  q->result = s;
}

void onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
  auto* q = static_cast<Query*>(data);
  if (q->serverInfoOnly) {
    if (info && info->default_sink_name) q->defaultSinkName = info->default_sink_name;
    q->done = true;
    return;
  }
  // A missing or empty default source name ends the query without a result rather than failing it.
  if (!info || !info->default_source_name || !*info->default_source_name) {
    q->done = true;
    return;
  }
  q->defaultName = info->default_source_name;
  pa_operation* op = pa_context_get_source_info_by_name(context, info->default_source_name, onSourceInfo, q);
  if (op) {
    pa_operation_unref(op);
  } else {
    q->done = true;
  }
}

void onContextState(pa_context* context, void* data) {
  auto* q = static_cast<Query*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      pa_operation* op = pa_context_get_server_info(context, onServerInfo, q);
      if (op) pa_operation_unref(op); else q->failed = true;
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: q->failed = true; break;
    default: break;
  }
}

// Runs the query to its end; false when the server did not answer in time.
bool run(Query& q) {
  q.loop = pa_mainloop_new();
  if (!q.loop) return false;
  q.context = pa_context_new(pa_mainloop_get_api(q.loop), "Parlwise");
  if (q.context && pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    pa_context_set_state_callback(q.context, onContextState, &q);
    // A server that stops answering must not hang the start of a recording.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!q.done && !q.failed && std::chrono::steady_clock::now() < deadline) {
      // Each pass blocks at most 100 ms (the timeout is in microseconds), so the deadline is
      // checked at least that often.
      if (pa_mainloop_prepare(q.loop, 100'000) < 0 || pa_mainloop_poll(q.loop) < 0 ||
          pa_mainloop_dispatch(q.loop) < 0)
        break;
    }
    // Detached first so that the disconnect's state change does not mark the query failed.
    pa_context_set_state_callback(q.context, nullptr, nullptr);
    pa_context_disconnect(q.context);
  }
  if (q.context) pa_context_unref(q.context);
  pa_mainloop_free(q.loop);
  // A timeout, a failed context or a loop error all give false, whatever partial answer q holds.
  return q.done;
}

}  // namespace

// A run can succeed with no source found, which also yields nothing.
std::optional<SourceInfo> defaultSource() {
  Query q;
  return run(q) ? q.result : std::nullopt;
}

std::optional<std::string> defaultSinkName() {
  Query q;
  q.serverInfoOnly = true;
  // An empty sink name counts as absent.
  if (!run(q) || q.defaultSinkName.empty()) return std::nullopt;
  return q.defaultSinkName;
}

}  // namespace parlwise::pulse
