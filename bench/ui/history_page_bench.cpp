// The History page over a long history (50,000 entries, about 110 MB in 81 day files): the time
// from showing the page to its first rows on screen, from each keystroke of a common word to its
// results on screen, the longest the window's thread was busy while a word was typed at a
// typist's pace, and how much the process grew. Targets: the window answers within 100 ms, and
// grows by less than 200 MB. Runs on the rigs' X server, or off screen without one.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <functional>
#include <malloc.h>
#include <memory>

#include "GuiBenchMain.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "ui/settings/HistoryPageModel.h"
#include "ui/settings/SettingsWindowController.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

constexpr int kDays = 81;
constexpr int kEntriesPerDay = 618;
constexpr double kAnswerTargetMs = 100;
constexpr double kGrowthTargetMB = 200;

// About 2.2 kB of dictated prose; one entry in three says "report".
QString entryText(int n) {
  static const QString sentence = QStringLiteral(
      "We went through the schedule for the launch, the budget numbers and the open questions from the customer call, "
      "and agreed that the next steps are owned by the whole team. ");
  QString text = QStringLiteral("Entry %1. ").arg(n);
  while (text.size() < 2150) text += sentence;
  if (n % 3 == 0) text += QStringLiteral("Send the weekly report on Friday.");
  return text;
}

void writeHistory(const TranscriptionHistoryService& history) {
  QDir().mkpath(history.historyDirectory());
  const QDate today = QDate::currentDate();
  int n = 0;
  for (int d = kDays - 1; d >= 0; --d) {
    const QDate day = today.addDays(-d);
    QFile file(history.dayFilePath(day));
    if (!file.open(QIODevice::WriteOnly)) return;
    for (int i = 0; i < kEntriesPerDay; ++i, ++n)
      file.write(TranscriptionHistoryService::entryBytes(entryText(n), "en", QDateTime(day, QTime(0, 0).addSecs(i * 60)),
                                                         true, std::nullopt));
  }
}

qint64 procStatusKB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// The peak resident size counts from here on.
void resetPeakMemory() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

bool spinUntil(const std::function<bool()>& done, int limitMs = 600000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The longest the event loop went without running a 5 ms timer: how long input would have waited.
struct StallMeter {
  QTimer timer;
  QElapsedTimer sinceTick;
  qint64 longestMs = 0;
  StallMeter() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      longestMs = std::max(longestMs, sinceTick.restart());
    });
    sinceTick.start();
    timer.start();
  }
};

struct Rig {
  QTemporaryDir home;
  std::unique_ptr<TranscriptionHistoryService> history;
  // The same page with nothing to show: the floor of showing it at all.
  std::unique_ptr<TranscriptionHistoryService> noHistory;
  std::unique_ptr<SettingsManager> settings;
  TextInjectionService injection;
  std::unique_ptr<QQmlEngine> engine;
  QQuickWindow window;
  qint64 rssBeforeKB = 0;

  Rig() {
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("empty").toUtf8());
    noHistory = std::make_unique<TranscriptionHistoryService>();
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    history = std::make_unique<TranscriptionHistoryService>();
    settings = std::make_unique<SettingsManager>();
    writeHistory(*history);
    engine = makeUiEngine();
    QQmlComponent pixel(engine.get());
    pixel.setData("import QtQuick\nRectangle { width: 1; height: 1; z: 1; color: \"black\" }", QUrl());
    marker.reset(qobject_cast<QQuickItem*>(pixel.create()));
    marker->setParentItem(window.contentItem());
    window.resize(720, 560);
    window.show();
    spinUntil([&] { return window.isExposed(); }, 10000);
    rssBeforeKB = procStatusKB("VmRSS:");
    resetPeakMemory();
  }

  // The settings window makes the page and its model each time History is chosen.
  struct Shown {
    std::unique_ptr<HistoryPageModel> model;
    std::unique_ptr<QQuickItem> page;
  };
  Shown show(bool empty = false) {
    Shown shown;
    shown.model = std::make_unique<HistoryPageModel>(HistoryPageServices{
        empty ? *noHistory : *history, *settings, injection, AnalyticsService::shared(), {}, {}});
    QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/Parlwise/Ui/HistoryPage.qml")));
    shown.page.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!shown.page) qFatal("%s", qPrintable(component.errorString()));
    shown.page->setParentItem(window.contentItem());
    shown.page->setSize(window.size());
    shown.page->setProperty("pageModel", QVariant::fromValue(shown.model.get()));
    return shown;
  }

  // Once ready, the next frame on screen shows the rows. A pixel changes with it: the window
  // draws no frame when nothing did, as when a keystroke keeps the rows.
  bool rowsOnScreen(const std::function<bool()>& ready) {
    if (!spinUntil(ready)) return false;
    bool swapped = false;
    auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    marker->setProperty("opacity", marker->property("opacity").toReal() > 0.5 ? 0.1 : 1.0);
    const bool ok = spinUntil([&] { return swapped; });
    QObject::disconnect(connection);
    return ok;
  }
  std::unique_ptr<QQuickItem> marker;

  double growthMB() const { return double(procStatusKB("VmHWM:") - rssBeforeKB) / 1024; }
  static double heapMB() { const auto m = mallinfo2(); return double(m.uordblks + m.hblkhd) / (1024 * 1024); }
};

// Made by the first benchmark, gone before the application.
Rig& rig() {
  static Rig* made = [] {
    auto* r = new Rig;
    bench::atApplicationEnd([r] { delete r; });
    return r;
  }();
  return *made;
}

QQuickItem* listOf(QQuickItem* page) { return page->findChild<QQuickItem*>(QStringLiteral("entries")); }

// Argument 0: the page over no history, the floor; 1: over the long one.
void BM_HistoryPageFirstRows(benchmark::State& state) {
  Rig& r = rig();
  const bool empty = state.range(0) == 0;
  StallMeter stalls;
  for (auto _ : state) {
    auto shown = r.show(empty);
    QQuickItem* list = listOf(shown.page.get());
    if (!r.rowsOnScreen([&] { return list && list->property("count").toInt() == (empty ? 0 : kEntriesPerDay); }))
      state.SkipWithError("no rows");
    state.PauseTiming();
    shown = {};
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["longest_stall_ms"] = double(stalls.longestMs);
  state.counters["target_ms"] = kAnswerTargetMs;
  state.counters["growth_MB"] = r.growthMB();
  state.counters["heap_MB"] = Rig::heapMB();
}
BENCHMARK(BM_HistoryPageFirstRows)->ArgName("history")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Of the above: reading and parsing today's file alone.
void BM_HistoryDayFileParse(benchmark::State& state) {
  Rig& r = rig();
  const HistoryDayFile today{QDate::currentDate(), r.history->dayFilePath(QDate::currentDate())};
  for (auto _ : state) {
    HistoryDayCache cache;
    benchmark::DoNotOptimize(cache.day(today));
  }
}
BENCHMARK(BM_HistoryDayFileParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest the event loop went without its timer while nothing else ran: this machine's own floor.
void BM_IdleEventLoop(benchmark::State& state) {
  for (auto _ : state) {
    StallMeter stalls;
    QElapsedTimer t;
    t.start();
    spinUntil([&] { return t.elapsed() >= 2000; });
    state.counters["longest_stall_ms"] = double(stalls.longestMs);
  }
}
BENCHMARK(BM_IdleEventLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One keystroke of "report" (given by its length) after the one before it has its results.
void BM_HistorySearchKeystroke(benchmark::State& state) {
  Rig& r = rig();
  const QString word = QStringLiteral("report").left(int(state.range(0)));
  auto shown = r.show();
  QQuickItem* list = listOf(shown.page.get());
  r.rowsOnScreen([&] { return list->property("count").toInt() > 0; });
  StallMeter stalls;
  qint64 results = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shown.model->setSearchText(word.left(word.size() - 1));
    spinUntil([&] { return !shown.model->searchPending(); });
    state.ResumeTiming();
    shown.model->setSearchText(word);
    if (!r.rowsOnScreen([&] { return !shown.model->searchPending(); })) state.SkipWithError("no results");
    results = list->property("count").toInt();
  }
  state.counters["results"] = double(results);
  state.counters["longest_stall_ms"] = double(stalls.longestMs);
  state.counters["target_ms"] = kAnswerTargetMs;
  state.counters["growth_MB"] = r.growthMB();
  state.counters["heap_MB"] = Rig::heapMB();
}
BENCHMARK(BM_HistorySearchKeystroke)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// "report" typed at one key every 120 ms: from the last key to its results on screen.
void BM_HistoryTypedWord(benchmark::State& state) {
  Rig& r = rig();
  auto shown = r.show();
  QQuickItem* list = listOf(shown.page.get());
  r.rowsOnScreen([&] { return list->property("count").toInt() > 0; });
  StallMeter stalls;
  for (auto _ : state) {
    state.PauseTiming();
    shown.model->setSearchText({});
    const QString word = QStringLiteral("report");
    for (int i = 1; i < word.size(); ++i) {
      shown.model->setSearchText(word.left(i));
      QElapsedTimer pace;
      pace.start();
      spinUntil([&] { return pace.elapsed() >= 120; });
    }
    state.ResumeTiming();
    shown.model->setSearchText(word);
    if (!r.rowsOnScreen([&] { return !shown.model->searchPending(); })) state.SkipWithError("no results");
  }
  state.counters["longest_stall_ms"] = double(stalls.longestMs);
  state.counters["target_ms"] = kAnswerTargetMs;
  state.counters["growth_MB"] = r.growthMB();
  state.counters["growth_target_MB"] = kGrowthTargetMB;
  state.counters["heap_MB"] = Rig::heapMB();
}
BENCHMARK(BM_HistoryTypedWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
