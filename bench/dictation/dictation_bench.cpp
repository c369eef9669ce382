// The text steps of the pipeline (no refinement, no paste) and history search.
#include "dictation/PhoneticNameCorrector.h"
#include "dictation/PhoneticReplacer.h"
#include "dictation/TextCleanup.h"
#include "dictation/TranscriptionHistoryService.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace parlwise;

namespace {

QString transcript(int words) {
  static const QStringList vocabulary{"the", "meeting", "with", "Tanaka", "about", "AI", "um", "project", "schedule",
                                      "is", "on", "Friday", "and", "we", "need", "the", "budget", "numbers"};
  QStringList out;
  for (int i = 0; i < words; ++i) out << vocabulary[i % vocabulary.size()] + (i % 17 == 16 ? "." : "");
  return out.join(' ');
}

ReplacementPairs pairs(int n) {
  ReplacementPairs out;
  for (int i = 0; i < n; ++i) out.append({QStringLiteral("term%1").arg(i), QStringLiteral("Term %1").arg(i)});
  out[0] = {"AI", QString::fromUtf8("エーアイ")};
  out[1] = {"Tanaka", QString::fromUtf8("田中")};
  return out;
}

// The pipeline's text steps without refinement and paste: the dictionary and the output
// clean-up; with style learning on, the phonetic name correction joins them.
void BM_PipelineTextSteps(benchmark::State& state) {
  const bool phonetic = state.range(0) != 0;
  const QString text = transcript(300);
  const ReplacementPairs dictionary = pairs(200);
  for (auto _ : state) {
    QString t = PhoneticReplacer::apply(text, dictionary);
    if (phonetic) t = PhoneticNameCorrector::correct(t, dictionary);
    t = normalizeOutputText(t, "en");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_PipelineTextSteps)->ArgName("phonetic")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The local filler removal that replaces the model when only fillers are to go.
void BM_FillerRemoval(benchmark::State& state) {
  const QString text = transcript(300);
  for (auto _ : state) benchmark::DoNotOptimize(removeFillerWords(text, "en"));
}
BENCHMARK(BM_FillerRemoval)->Unit(benchmark::kMillisecond);

void BM_HistorySearchOverAYear(benchmark::State& state) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  TranscriptionHistoryService history;
  const QDate first(2025, 1, 1);
  for (int day = 0; day < 365; ++day) {
    for (int i = 0; i < 10; ++i) {
      history.append(transcript(40 + i) + QStringLiteral(" entry %1").arg(i), "en",
                     QDateTime(first.addDays(day), QTime(9, i, 0)), true, std::nullopt);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(history.search("budget numbers entry 7"));
}
BENCHMARK(BM_HistorySearchOverAYear)->Unit(benchmark::kMillisecond);

}  // namespace
