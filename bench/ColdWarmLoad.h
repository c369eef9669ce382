#pragma once
// A checkpoint loaded twice, as two starts of the app see it: the cold load converts and
// keeps the converted tensors beside the checkpoint, the warm one maps them. The loads read a
// scratch folder of links to the checkpoint's files, so the converted-tensor file lands there
// (and goes with it) and the given folder is never written. Both loads find the checkpoint in
// the page cache once it was read; the warm one also finds the file the cold one wrote there.
// Peak resident memory is taken apart for each: the kernel's high-water mark is reset between.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "CheckpointLoad.h"
#include "ml/ConvertedTensorCache.h"

namespace parlwise::bench {

// VmHWM of this process in MiB.
inline double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The weights files' bytes (what the peak is set against).
inline double checkpointMiB(const std::filesystem::path& folder) {
  double bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".safetensors") bytes += double(std::filesystem::file_size(e.path()));
  return bytes / (1024.0 * 1024.0);
}

class ScratchCheckpoint {
 public:
  explicit ScratchCheckpoint(const std::filesystem::path& folder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlwise-load-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path_ = pattern;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename() != ml::ConvertedTensorCache::kFileName)
        std::filesystem::create_symlink(std::filesystem::absolute(e.path()), path_ / e.path().filename());
  }
  ~ScratchCheckpoint() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchCheckpoint(const ScratchCheckpoint&) = delete;
  ScratchCheckpoint& operator=(const ScratchCheckpoint&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct LoadFigures {
  double coldMs = 0, warmMs = 0;
  double coldPeakMiB = 0;  // while converting and writing
  double checkpointMiB = 0, cacheMiB = 0;
  void print() const {
    std::printf("load cold   %8.1f ms  (converts, writes %.0f MiB of converted tensors; peak RSS %.0f MiB, %.2fx)\n",
                coldMs, cacheMiB, coldPeakMiB, coldPeakMiB / std::max(1.0, checkpointMiB));
    std::printf("load warm   %8.1f ms  (maps them; checkpoint %.0f MiB, files in the page cache)\n", warmMs,
                checkpointMiB);
  }
};

// Loads `folder` cold, drops that model, and returns the warm load's with the figures; the
// scratch folder must outlive the model (it maps the file there).
template <typename Load>
auto loadColdThenWarm(const ScratchCheckpoint& scratch, const std::filesystem::path& folder, Load&& load,
                      LoadFigures& figures) -> decltype(load(scratch.path())) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  figures.checkpointMiB = checkpointMiB(folder);
  resetPeakResident();
  auto t = Clock::now();
  {
    auto cold = loadOrExit(folder.c_str(), [&] { return load(scratch.path()); });
    figures.coldMs = ms(t);
  }
  figures.coldPeakMiB = peakResidentMiB();
  std::error_code ec;
  const auto cacheBytes = std::filesystem::file_size(scratch.path() / ml::ConvertedTensorCache::kFileName, ec);
  figures.cacheMiB = ec ? 0 : double(cacheBytes) / (1024.0 * 1024.0);
  resetPeakResident();
  t = Clock::now();
  auto warm = loadOrExit(folder.c_str(), [&] { return load(scratch.path()); });
  figures.warmMs = ms(t);
  return warm;
}

}  // namespace parlwise::bench
