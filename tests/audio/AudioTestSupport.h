#pragma once
// Helpers of the audio tests: WAV reading, signal measures, the sound server's modules and
// a capture of log lines.
#include <QString>
#include <QStringList>
#include <mutex>
#include <vector>

namespace parlwise::test {

// Mono float samples of a WAV file (channels averaged); empty when unreadable.
std::vector<float> readWavMono(const QString& path, int* sampleRate = nullptr);
// The samples between the first and the last one whose magnitude reaches `threshold`.
std::vector<float> trimSilence(const std::vector<float>& samples, float threshold);
double rms(const std::vector<float>& samples);

// pactl helpers for the rigs' sound server.
int loadPulseModule(const QString& module, const QStringList& args);  // module index, -1 on failure
void unloadPulseModule(int index);
QString defaultPulseSource();
bool setDefaultPulseSource(const QString& name);

// A virtual Bluetooth headset microphone: a sink to play into and a source on its monitor
// that carries device.bus=bluetooth. The default source is switched to it while it exists.
class VirtualBluetoothMicrophone {
 public:
  VirtualBluetoothMicrophone();
  ~VirtualBluetoothMicrophone();
  bool ok() const { return sink_ >= 0 && source_ >= 0; }
  static QString feedSink() { return QStringLiteral("parlwise_bt_feed"); }

 private:
  int sink_ = -1;
  int source_ = -1;
  QString previousDefault_;
};

// Collects the log lines written while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;
  int count(const QString& line) const { return int(lines().count(line)); }
  bool contains(const QString& line) const { return lines().contains(line); }

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
  void* previous_ = nullptr;
  static LogCapture* active_;
  friend void logCaptureHandler(int, const char*, const QString&);
};

}  // namespace parlwise::test
