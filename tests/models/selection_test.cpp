// File selection by glob, destination paths of listed files, and the progress arithmetic.
#include <gtest/gtest.h>

#include "foundation/async/Clock.h"
#include "models/ParallelHubDownloader.h"
#include "models/ProgressTracker.h"

using namespace parlwise;
namespace hub = parlwise::ParallelHubDownloader;
using namespace std::chrono_literals;

namespace {
// Reduces a listing to its paths, so results compare as plain string lists.
QStringList paths(const QList<hub::HubFile>& files) {
  QStringList out;
  for (const auto& f : files) out << f.path;
  return out;
}
// Every file gets size 1; filtering looks only at paths.
QList<hub::HubFile> listing(const QStringList& names) {
  QList<hub::HubFile> out;
  for (const auto& n : names) out.append({n, 1});
  return out;
}
}  // namespace

// The result keeps the listed order, not the glob order: globs "a.json,*.json" give b.json before
// a.json. No globs keeps everything, matching is case sensitive, and regex characters such as "+",
// "(" or "$" match only themselves.
TEST(FilterFiles, SelectsByGlobInListedOrder) {
  struct Case {
    QStringList listed;
    QStringList globs;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {{"config.json", "model.safetensors", "sub/config.json", "README.md"},
       {"config.json", "*.safetensors"},
       {"config.json", "model.safetensors"}},
      // "*" and "?" stay within one path segment; "**" takes a subtree.
      {{"sub/model.safetensors", "a.json"}, {"*.safetensors"}, {}},
      {{"pkg/a/b.bin", "pkg/c.bin", "pkgx/d.bin"}, {"pkg/*"}, {"pkg/c.bin"}},
      {{"pkg/a/b.bin", "pkg/c.bin", "pkgx/d.bin"}, {"pkg/**"}, {"pkg/a/b.bin", "pkg/c.bin"}},
      {{"a/b", "a?b"}, {"a?b"}, {"a?b"}},
      {{"modelXsafetensors", "model.safetensors"}, {"model.safetensors"}, {"model.safetensors"}},
      {{"a+b.bin", "aab.bin"}, {"a+b.bin"}, {"a+b.bin"}},
      {{"model-1.bin", "model-12.bin"}, {"model-?.bin"}, {"model-1.bin"}},
      {{"Config.json"}, {"config.json"}, {}},
      {{"b.json", "a.json"}, {"a.json", "*.json"}, {"b.json", "a.json"}},
      {{"x", "y/z"}, {}, {"x", "y/z"}},
      {{"(a)[b]{c}$^|.txt", "abc.txt"}, {"(a)[b]{c}$^|.txt"}, {"(a)[b]{c}$^|.txt"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths(hub::filterFiles(listing(c.listed), c.globs)), c.expected) << c.globs.join(",").toStdString();
  }
}

// A prefix is cut only as a whole leading segment, so "subway/c.bin" is left as is, and an empty
// or absent prefix changes nothing. Absolute paths, "." or ".." segments, backslashes, empty
// segments and an empty result are all refused, while "..b" is an ordinary name.
TEST(RelativeDestinationPath, CutsThePrefixAndRefusesPathsLeavingTheDestination) {
  struct Case {
    QString listed;
    std::optional<QString> prefix;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases = {
      {"sub/a/b.bin", "sub", "a/b.bin"},
      {"other/c.bin", "sub", "other/c.bin"},
      {"subway/c.bin", "sub", "subway/c.bin"},
      {"sub/a.bin", "", "sub/a.bin"},
      {"sub/a.bin", std::nullopt, "sub/a.bin"},
      {"sub//etc/passwd", "sub", std::nullopt},
      {"sub/", "sub", std::nullopt},
      {"/etc/passwd", std::nullopt, std::nullopt},
      {"a/../../b", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"a/..b/c", std::nullopt, "a/..b/c"},
      {"..\\..\\escape3.safetensors", std::nullopt, std::nullopt},
      {"a\\b.bin", std::nullopt, std::nullopt},
      {"a/./b.bin", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::relativeDestinationPath(c.listed, c.prefix), c.expected) << c.listed.toStdString();
  }
}

TEST(ProgressTracker, ThrottlesReportsAndWaitsHalfASecondForASpeed) {
  ManualClock clock;
  ProgressTracker tracker(1000, clock);
  struct Step {
    std::chrono::milliseconds advance;
    int64_t bytes;
    bool due;
    double fraction;
    std::optional<double> speed;
  };
  const std::vector<Step> steps = {
      {0ms, 100, true, 0.1, std::nullopt},    // the first report is never held back
      {50ms, 100, false, 0.2, std::nullopt},  // within 0.1 s of the last
      {60ms, 100, true, 0.3, std::nullopt},
      {390ms, 100, true, 0.4, std::nullopt},  // 0.5 s exactly: no speed yet
      {500ms, 100, true, 0.5, 500.0},          // 500 bytes in 1 s
      {10ms, 500, true, 1.0, 1000 / 1.01},     // reaching the total is always reported
      {0ms, 10, true, 1.0, 1010 / 1.01},       // capped at 1
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].advance);
    const auto r = tracker.addBytes(steps[i].bytes);
    EXPECT_EQ(r.due, steps[i].due) << i;
    EXPECT_DOUBLE_EQ(r.fraction, steps[i].fraction) << i;
    // Checked as a hard stop so the dereference below only happens when a speed exists.
    ASSERT_EQ(r.speed.has_value(), steps[i].speed.has_value()) << i;
    if (r.speed) {
      EXPECT_NEAR(*r.speed, *steps[i].speed, 1e-9) << i;
    }
  }
}

// With a total of 0 the fraction cannot be computed and stays 0. A second call at the same instant
// is held back, and one exactly 100 ms later is due.
TEST(ProgressTracker, WithoutSizesTheFractionStaysZeroAndTimeAloneThrottles) {
  ManualClock clock;
  ProgressTracker tracker(0, clock);
  EXPECT_TRUE(tracker.addBytes(10).due);
  EXPECT_FALSE(tracker.addBytes(10).due);
  clock.advance(100ms);
  const auto r = tracker.addBytes(10);
  EXPECT_TRUE(r.due);
  EXPECT_EQ(r.fraction, 0.0);
}
