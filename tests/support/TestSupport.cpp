/*
 * Implements the shared test helpers: fixture and environment lookups, scoped overrides of the XDG
 * folders and HOME, and a small root-mounted tmpfs that can be filled to simulate a full disk. It
 * also covers event-loop polling, child-process runs, speech rendering and playback into the rigs'
 * microphone, and writers for plain files and stub checkpoints. TemporaryHome saves each
 * variable's previous value before overriding it, and its destructor restores or unsets each one.
 * SmallTmpfs must be mounted for fillUp and release to act on it.
 */
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEventLoop>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace parlwise::test {

QString fixturesDir() { return qEnvironmentVariable("PARLWISE_FIXTURES"); }
QString fixture(const QString& relative) { return fixturesDir() + QLatin1Char('/') + relative; }
QString llamaModelsDir() { return qEnvironmentVariable("PARLWISE_LLAMA_MODELS"); }
bool rigsAvailable() { return qEnvironmentVariable("PARLWISE_RIGS") == QLatin1String("1"); }

TemporaryHome::TemporaryHome() {
  const std::pair<const char*, QString> vars[] = {{"XDG_CONFIG_HOME", configHome()},
                                                  {"XDG_DATA_HOME", dataHome()},
                                                  {"XDG_CACHE_HOME", cacheHome()},
                                                  {"HOME", root()}};
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // An unset variable is remembered as nullopt, so the destructor unsets it rather than setting
    // it to empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    // Each folder is created before the variable points at it.
    QDir().mkpath(value);
    qputenv(name, value.toUtf8());
  }
}

TemporaryHome::~TemporaryHome() {
  for (const auto& [name, value] : saved_) {
    if (value) qputenv(name.c_str(), QByteArray::fromStdString(*value));
    else qunsetenv(name.c_str());
  }
}

bool TemporaryHome::completeOnboarding() const {
  return writeFile(configHome() + "/Parlwise/defaults.json", R"({"hasLaunchedBefore": true, "onboardingCompleted": true, "selectedLanguage": "en"})");
}

SmallTmpfs::SmallTmpfs(qint64 bytes) {
  const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
  // Mounts with nosuid, nodev and mode 0700, capped at `bytes`. Mounting normally needs root, and
  // a failure is kept for failure() instead of throwing.
  if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.constData()) == 0) {
    mounted_ = true;
  } else {
    failure_ = QStringLiteral("cannot mount a tmpfs (%1); a full disk needs root to simulate")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
}

SmallTmpfs::~SmallTmpfs() {
  // A lazy detach lets the unmount succeed even while files inside are open; QTemporaryDir then
  // removes the folder when its member is destroyed.
  if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

void SmallTmpfs::fillUp() {
  const int fd = ::open(QFile::encodeName(path() + "/ballast").constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const QByteArray block(4096, 'x');
  // Whole blocks first, then single bytes for whatever the last page leaves.
  while (::write(fd, block.constData(), size_t(block.size())) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

// Shortens the ballast by `bytes`, never below zero: a 262144-byte ballast released by 4096
// becomes 258048 bytes.
void SmallTmpfs::release(qint64 bytes) {
  const QString ballast = path() + "/ballast";
  ::truncate(QFile::encodeName(ballast).constData(), std::max<qint64>(0, QFileInfo(ballast).size() - bytes));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  // done() is checked before the clock, so a condition that is already true returns at once even
  // with a zero timeout. On timeout the function returns false.
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    // Each round processes events for up to 10 ms, then sleeps 1 ms so the poll does not spin.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

int runCommand(const QString& program, const QStringList& args, QByteArray* output, int timeoutMs) {
  QProcess p;
  // Merged channels put stderr into `output` as well.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  // The result is -1 for a program that will not start within 5 s, for a timeout (the process is
  // killed) and for a crash. Output is captured only after a normal finish.
  if (!p.waitForStarted(5000)) return -1;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  if (output) *output = p.readAll();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool renderSpeech(const QString& text, const QString& wavPath, int wordsPerMinute) {
  const QString raw = wavPath + QStringLiteral(".espeak.wav");
  if (runCommand("espeak-ng", {"-v", "en-us", "-s", QString::number(wordsPerMinute), "-w", raw, text}) != 0)
    return false;
  // sox converts espeak-ng's output to 16 kHz mono 16-bit, and the intermediate file is removed
  // whether or not that succeeds.
  const int rc = runCommand("sox", {raw, "-r", "16000", "-c", "1", "-b", "16", wavPath});
  QFile::remove(raw);
  return rc == 0;
}

QProcess* startPlayingIntoMicrophone(const QString& wavPath, QObject* parent) {
  // Not waited for; the process belongs to `parent`, or to the caller when there is none.
  // PARLWISE_TEST_MIC_FEED overrides the default sink name.
  auto* p = new QProcess(parent);
  p->start("paplay", {"-d", qEnvironmentVariable("PARLWISE_TEST_MIC_FEED", "parlwise_mic_feed"), wavPath});
  return p;
}

bool playIntoMicrophone(const QString& wavPath) {
  return runCommand("paplay", {"-d", qEnvironmentVariable("PARLWISE_TEST_MIC_FEED", "parlwise_mic_feed"), wavPath},
                    nullptr, 120000) == 0;
}

QString artifactPath(const QString& name) {
  const QString root = qEnvironmentVariable("PARLWISE_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test-artifacts");
  const QString path = root + QLatin1Char('/') + name;
  // Creates the parent folder of `name`, so names with subfolders work.
  QDir().mkpath(QFileInfo(path).absolutePath());
  return path;
}

bool writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool writeSafetensorsStub(const QString& path, qint64 totalBytes) {
  constexpr qint64 kHeaderBytes = 128;
  // Layout: an 8-byte little-endian header length, a 128-byte JSON header padded with spaces, then
  // the data. A totalBytes of 200 gives 64 data bytes, described as shape [64] with offsets
  // [0,64]; below 136 the function returns false.
  const qint64 data = totalBytes - 8 - kHeaderBytes;
  if (data < 0) return false;
  QByteArray header = QStringLiteral(R"({"w":{"dtype":"U8","shape":[%1],"data_offsets":[0,%1]}})").arg(data).toUtf8();
  header = header.leftJustified(kHeaderBytes, ' ');
  QByteArray length(8, '\0');
  for (int i = 0; i < 8; ++i) length[i] = char((kHeaderBytes >> (8 * i)) & 0xff);
  return writeFile(path, length + header + QByteArray(data, 'x'));
}

bool writeCheckpointStub(const QString& folder, qint64 weightBytes) {
  // Stops at the first file that cannot be written.
  for (const char* name : {"config.json", "vocab.json", "tokenizer_config.json"})
    if (!writeFile(folder + "/" + name, "{}")) return false;
  return writeFile(folder + "/merges.txt", "#version: 0.2\n") && writeFile(folder + "/tokenizer.model", "x") &&
         writeSafetensorsStub(folder + "/model.safetensors", weightBytes);
}

}  // namespace parlwise::test
