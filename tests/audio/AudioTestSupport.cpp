/*
 * Provides the audio tests' helpers: decoding a WAV with libsndfile into channel-averaged mono
 * floats, trimming quiet edges, measuring RMS, and driving the sound server through pactl commands
 * run by runCommand. VirtualBluetoothMicrophone loads a null sink and a remap source over its
 * monitor, then makes that source the default. Its destructor restores the previous default before
 * unloading the source and then the sink. LogCapture installs a Qt message handler that appends
 * each message to the single active capture under its mutex. It reinstalls the prior handler when
 * destroyed.
 */
#include "AudioTestSupport.h"

#include <sndfile.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>

#include "TestSupport.h"

namespace parlwise::test {

std::vector<float> readWavMono(const QString& path, int* sampleRate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
  if (!file) return {};
  // Holds frames times channels interleaved floats, zero-initialised, so frames a read does not
  // fill stay silent.
  std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (sampleRate) *sampleRate = info.samplerate;
  std::vector<float> mono(size_t(info.frames));
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0;
    // Averages the channels of frame f; for example, stereo samples 0.2 and 0.4 give 0.3.
    for (int c = 0; c < info.channels; ++c) sum += interleaved[f * size_t(info.channels) + size_t(c)];
    mono[f] = sum / float(info.channels);
  }
  return mono;
}

std::vector<float> trimSilence(const std::vector<float>& s, float threshold) {
  auto loud = [threshold](float x) { return std::fabs(x) >= threshold; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  if (first == s.end()) return {};
  // base() of the reverse iterator points one past the last loud sample, so that sample is kept;
  // with threshold 0.1, {0, 0.2, 0.05, 0.3, 0} becomes {0.2, 0.05, 0.3}.
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  return {first, last};
}

double rms(const std::vector<float>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return std::sqrt(sum / double(s.size()));
}

int loadPulseModule(const QString& module, const QStringList& args) {
  QByteArray out;
  if (runCommand("pactl", QStringList{"load-module", module} + args, &out) != 0) return -1;
  bool ok = false;
  // pactl prints the new module's index; output that is not a whole number counts as failure and
  // gives -1.
  const int index = out.trimmed().toInt(&ok);
  return ok ? index : -1;
}

void unloadPulseModule(int index) {
  // Negative indices, which loadPulseModule returns on failure, are skipped.
  if (index >= 0) runCommand("pactl", {"unload-module", QString::number(index)});
}

QString defaultPulseSource() {
  QByteArray out;
  runCommand("pactl", {"get-default-source"}, &out);
  return QString::fromUtf8(out).trimmed();
}

bool setDefaultPulseSource(const QString& name) { return runCommand("pactl", {"set-default-source", name}) == 0; }

VirtualBluetoothMicrophone::VirtualBluetoothMicrophone() : previousDefault_(defaultPulseSource()) {
  sink_ = loadPulseModule("module-null-sink",
                          {"sink_name=" + feedSink(), "sink_properties=device.description=ParlwiseHeadsetFeed"});
  source_ = loadPulseModule("module-remap-source",
                            {"master=" + feedSink() + ".monitor", "source_name=parlwise_bt_mic",
                             "source_properties=device.bus=bluetooth"});
  // The default is switched only when both modules loaded.
  if (ok()) setDefaultPulseSource("parlwise_bt_mic");
}

VirtualBluetoothMicrophone::~VirtualBluetoothMicrophone() {
  setDefaultPulseSource(previousDefault_);
  // The source is unloaded before the sink whose monitor it remaps.
  unloadPulseModule(source_);
  unloadPulseModule(sink_);
}

LogCapture* LogCapture::active_ = nullptr;

void logCaptureHandler(int, const char*, const QString& message) {
  if (LogCapture* c = LogCapture::active_) {
    // Qt may call the handler from any thread that logs, so appends are serialised with lines()
    // through the same mutex.
    std::lock_guard guard(c->mutex_);
    c->lines_ << message;
  }
}

namespace {
void qtHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  logCaptureHandler(int(type), context.category, message);
}
}  // namespace

LogCapture::LogCapture() {
  active_ = this;
  // The previous handler is kept as an opaque pointer and reinstalled by the destructor.
  previous_ = reinterpret_cast<void*>(qInstallMessageHandler(qtHandler));
  // Enables the app.parlwise categories so their debug messages reach the handler too.
  QLoggingCategory::setFilterRules(QStringLiteral("app.parlwise.*=true"));
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(reinterpret_cast<QtMessageHandler>(previous_));
  active_ = nullptr;
}

QStringList LogCapture::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

}  // namespace parlwise::test
