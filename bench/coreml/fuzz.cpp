// Bounded random-mutation fuzzing of the model.mil parser and the blob reader (and, with
// --execute, graph building). Usage: coreml_fuzz [seconds] [--execute] [seed]
// Any failure other than a CoreMLError, or a crash, is a finding: the input is written to
// ./coreml-fuzz-crash.mil / .bin and should become a regression case.
#include <fcntl.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/WeightFile.h"

namespace {

using namespace parlwise::coreml;

// Globals because a signal handler takes no context. Both are set each iteration before parsing,
// so a crash saves the input under test.
std::string current;               // the input under test, for the crash handler
std::vector<uint8_t> currentBlob;

// Uses only open, write and close, which POSIX allows in a signal handler, so onCrash can call it.
// The loop continues after short writes and stops on an error or a zero-byte write.
void writeAll(const char* path, const void* data, size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) break;
    p += n;
    size -= size_t(n);
  }
  ::close(fd);
}

// Saves both inputs, then restores the default action and re-raises the signal, so the process
// still ends by that signal. main also calls it directly with SIGABRT for a finding.
void onCrash(int sig) {
  writeAll("coreml-fuzz-crash.mil", current.data(), current.size());
  writeAll("coreml-fuzz-crash.bin", currentBlob.data(), currentBlob.size());
  const char msg[] = "coreml_fuzz: crash, input saved to coreml-fuzz-crash.mil/.bin\n";
  (void)!::write(2, msg, sizeof msg - 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string readFile(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll().toStdString();
}

// Fragments that mutate inserts whole: MIL syntax, extreme or special numbers and the weight path,
// so mutated text stays close to valid programs.
const char* kTokens[] = {"tensor<fp16, [1, 4]>", "tensor<fp32, []>", "state<", "(", ")", "[", "]", "{", "}", "<", ">",
                         ",", ";", "=", "->", "BLOBFILE(", "\"", "0x1p+0", "-inf", "99999999999999999999", "?",
                         "uint64(64)", "string(\"x\")", "[[[[", "x", "@model_path/weights/weight.bin", "-1"};

template <typename Rng>
std::string mutate(std::string s, Rng& rng) {
  // One to four edits, each at a random position: overwrite a char, erase up to 16 chars, insert a
  // token, truncate, copy up to 64 chars from elsewhere, or overwrite with a digit or punctuation.
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // On an empty string at is 0, where erase, insert, resize and substr are all valid.
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0: if (!s.empty()) s[at] = char(rng()); break;
      case 1: s.erase(at, 1 + rng() % 16); break;
      case 2: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
      case 3: s.resize(at); break;
      case 4: {
        const size_t from = s.empty() ? 0 : rng() % s.size();
        s.insert(at, s.substr(from, rng() % 64));
        break;
      }
      default:
        // The literal has 19 characters, so rng() % 19 covers all of them and never reaches the
        // terminating NUL.
        if (!s.empty()) s[at] = "0123456789-.,[]()<>"[rng() % 19];
    }
  }
  return s;
}

template <typename Rng>
std::vector<uint8_t> mutateBlob(std::vector<uint8_t> b, Rng& rng) {
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // An empty blob stays empty for the remaining edits, since truncation can empty it and no case
    // grows it.
    if (b.empty()) break;
    const size_t at = rng() % b.size();
    switch (rng() % 4) {
      case 0: b[at] = uint8_t(rng()); break;
      case 1: b.resize(at); break;
      // Fills up to 8 bytes with 0xFF, clamped at the blob's end.
      case 2: std::memset(b.data() + at, 0xFF, std::min<size_t>(8, b.size() - at)); break;
      default: b[at] ^= uint8_t(1u << (rng() % 8));
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // Seconds come first (default 60). After it, --execute sets execution and any other word is
  // taken as a decimal seed; strtoull gives 0 for a non-number.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  bool execute = false;
  uint64_t seed = 1;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--execute") execute = true;
    else seed = std::strtoull(argv[i], nullptr, 10);
  }
  std::signal(SIGSEGV, onCrash);
  std::signal(SIGABRT, onCrash);
  std::signal(SIGFPE, onCrash);
  std::signal(SIGBUS, onCrash);

  std::vector<std::string> seeds;
  QDirIterator it(QString(PARLWISE_FIXTURES_DIR) + "/coreml", {"model.mil"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) seeds.push_back(readFile(it.next()));
  const std::string weights = readFile(QString(PARLWISE_FIXTURES_DIR) + "/coreml/silero-vad-unified-v6.0.0.mlmodelc/weights/weight.bin");
  // The blob seed is the first 4096 bytes of one fixture weight file, or the whole file when
  // shorter.
  const std::vector<uint8_t> blobSeed(weights.begin(), weights.begin() + long(std::min<size_t>(weights.size(), 4096)));
  std::printf("coreml_fuzz: %zu seed programs, %d s, seed %llu%s\n", seeds.size(), seconds, (unsigned long long)seed,
              execute ? ", executing" : "");

  // A given seed reproduces the same mutation sequence, so a finding can be replayed with the seed
  // printed above.
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t runs = 0, parsed = 0, built = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++runs;
    current = mutate(seeds[rng() % seeds.size()], rng);
    currentBlob = mutateBlob(blobSeed, rng);
    try {
      mil::WeightFile blob(currentBlob.data(), currentBlob.size(), "fuzz");
      // Four reads of 0 to 299 elements, alternating UInt8 and Float16, at offset 64 or a random
      // offset up to 127 bytes past the blob's end. Each CoreMLError is caught per read, so the
      // parse below still runs.
      for (int k = 0; k < 4; ++k) {
        mil::TensorType t{k % 2 ? mil::DataType::Float16 : mil::DataType::UInt8, {int64_t(rng() % 300)}, false};
        try {
          (void)blob.read(rng() % 2 ? 64 : rng() % (currentBlob.size() + 128), t, "fuzz");
        } catch (const CoreMLError&) {
        }
      }
      const mil::Program program = mil::parseProgram(current);
      ++parsed;
      if (execute) {
        mil::WeightStore store("");
        store.add("@model_path/weights/weight.bin", std::make_unique<mil::WeightFile>(currentBlob.data(), currentBlob.size(), "fuzz"));
        // Building the executor over the mutated blob is the whole test; the graph is never run.
        exec::Executor executor(program.functions.front(), &store);
        ++built;
      }
    } catch (const CoreMLError&) {
    } catch (const std::exception& e) {
      std::printf("finding: %s\n", e.what());
      onCrash(SIGABRT);
    }
  }
  // Reaching this line means time ran out with no finding, since every finding ends the process.
  std::printf("coreml_fuzz: %zu runs, %zu parsed, %zu graphs built, no findings\n", runs, parsed, built);
  return 0;
}
