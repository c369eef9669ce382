#pragma once
// Shared helpers for the tests: temporary homes, fixture paths, waiting on the event loop,
// speech rendering and the virtual microphone of the rigs.
#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <exception>
#include <type_traits>

namespace parlwise::test {

// The shared test data folder (tests/fixtures) and llama.cpp's vocab files.
QString fixturesDir();
QString fixture(const QString& relative);
QString llamaModelsDir();

// True inside tests/support/with-rigs.sh (X server, sound server, keyring).
bool rigsAvailable();

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME (and HOME) at a fresh
// temporary folder for its lifetime, then restores them.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  QString root() const { return dir_.path(); }
  QString configHome() const { return root() + "/config"; }
  QString dataHome() const { return root() + "/data"; }
  QString cacheHome() const { return root() + "/cache"; }
  // Presets the defaults file as after the first-run wizard, so a started application goes
  // straight to its start-up in English (the documented way for tests and CI to skip the wizard).
  bool completeOnboarding() const;

 private:
  QTemporaryDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A tmpfs of `bytes` mounted on a temporary folder for its lifetime (needs root, as in CI).
// fillUp() takes every free byte, so the next write into the folder fails with "no space".
class SmallTmpfs {
 public:
  explicit SmallTmpfs(qint64 bytes = 256 * 1024);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  // Why mounting failed, for GTEST_SKIP.
  QString failure() const { return failure_; }
  QString path() const { return dir_.path(); }
  void fillUp();
  // Gives back `bytes` of the ballast fillUp() took.
  void release(qint64 bytes);

 private:
  QTemporaryDir dir_;
  bool mounted_ = false;
  QString failure_;
};

// A temporary home whose data folder is a small tmpfs, for the full-disk tests.
struct DataHomeOnTmpfs {
  SmallTmpfs fs;
  TemporaryHome home;  // restores XDG_DATA_HOME
  DataHomeOnTmpfs() {
    if (fs.mounted()) qputenv("XDG_DATA_HOME", fs.path().toLocal8Bit());
  }
};

// Spins the event loop until `done` is true or the timeout passes; returns `done()`.
// The default is generous: a passing wait returns at once, and a loaded 2-core machine runs
// the tiny models many times slower than an idle one.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Runs the event loop until the task finishes and returns its value (rethrowing its error).
template <typename T>
T await(QCoro::Task<T>&& task) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  auto runner = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  auto running = runner();
  waitUntil([&] { return done; }, std::chrono::hours(1));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Renders `text` with espeak-ng to a 16 kHz mono 16-bit WAV at `wavPath`. Returns success.
bool renderSpeech(const QString& text, const QString& wavPath, int wordsPerMinute = 150);

// Plays a WAV into the rigs' virtual microphone; blocks until it has been played.
bool playIntoMicrophone(const QString& wavPath);
// Starts playing and returns at once; the returned process finishes when playback ends.
QProcess* startPlayingIntoMicrophone(const QString& wavPath, QObject* parent = nullptr);

// Runs a command and returns its exit code (-1 when it could not start); output captured.
int runCommand(const QString& program, const QStringList& args, QByteArray* output = nullptr,
               int timeoutMs = 30000);

// Where a test keeps what a person should look at afterwards (screenshots):
// <build>/test-artifacts/<name>, its folder created.
QString artifactPath(const QString& name);

// Points HOME at `path` while it lives: the free-space checks read the home folder's volume.
class ScopedHome {
 public:
  explicit ScopedHome(const QString& path) : saved_(qgetenv("HOME")) { qputenv("HOME", path.toLocal8Bit()); }
  ~ScopedHome() { qputenv("HOME", saved_); }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  QByteArray saved_;
};

// Sets (or, given nothing, unsets) one environment variable while it lives, then unsets it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const std::optional<QByteArray>& value) : name_(name) {
    if (value)
      qputenv(name_, *value);
    else
      qunsetenv(name_);
  }
  ~ScopedEnvironmentVariable() { qunsetenv(name_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const char* name_;
};

// Writes a file, making its parent folders; returns success.
bool writeFile(const QString& path, const QByteArray& content = "x");

// A safetensors file of `totalBytes` (at least 136) whose header fits it: one U8 tensor.
bool writeSafetensorsStub(const QString& path, qint64 totalBytes = 200);

// A speech checkpoint folder as earlier versions left a finished download: configuration,
// tokenizer files and `model.safetensors` (`weightBytes` long) whose header fits it.
bool writeCheckpointStub(const QString& folder, qint64 weightBytes = 200);

}  // namespace parlwise::test
