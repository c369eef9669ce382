// The History page in the real settings window over a long generated history and over none:
// the rows it makes, a search typed through XTest while earlier ones run, and where the empty
// states sit; screenshots at the running scale.
#include <QDir>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "SettingsShell.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "platform/x11/X11FrontWindow.h"
#include "refinement/style/StyleLearningService.h"
#include "ui/settings/SettingsWindowController.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include "DesktopDriving.h"

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

constexpr int kDays = 40;
constexpr int kEntriesPerDay = 500;

// Every seventh entry holds the searched word.
bool holdsReport(int n) { return n % 7 == 0; }

QString entryText(int n) {
  QString text = QStringLiteral("Entry %1: we went through the schedule, the budget numbers and the next steps").arg(n);
  if (holdsReport(n)) text += QStringLiteral(" for the quarterly Report");
  return text + QStringLiteral(", then agreed to meet again on Friday with the whole team.");
}

// Day files as the history service writes them, newest day today, numbered from the oldest entry.
void writeLongHistory(const TranscriptionHistoryService& history) {
  ASSERT_TRUE(QDir().mkpath(history.historyDirectory()));
  const QDate today = QDate::currentDate();
  int n = 0;
  for (int d = kDays - 1; d >= 0; --d) {
    const QDate day = today.addDays(-d);
    QByteArray file;
    for (int i = 0; i < kEntriesPerDay; ++i, ++n) {
      const QDateTime at(day, QTime(0, 0).addSecs(i * 7));
      file += TranscriptionHistoryService::entryBytes(entryText(n), "en", at, true, std::nullopt);
    }
    const QString path = history.historyDirectory() + day.toString("/yyyy-MM-dd") + ".md";
    ASSERT_TRUE(test::writeFile(path, file.mid(1)));
  }
}

struct Shell : test::SettingsShellParts {
  TranscriptionHistoryService history;
  TextInjectionService injection;
  StyleLearningService style;
  std::unique_ptr<SettingsWindowController> controller;

  QQuickWindow* open() {
    controller = std::make_unique<SettingsWindowController>(
        settingsServices({&history, &injection, &style, &llm, {}, {}, {}}));
    controller->show(SettingsSection::history);
    QQuickWindow* window = controller->window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
};

// The row items that exist, shown or kept ready by the list.
int rowItems(QQuickWindow* window) {
  int n = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName().startsWith("row_") || item->objectName().startsWith("pinnedRow_")) ++n;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(window->contentItem());
  return n;
}

QString rowText(QQuickWindow* window, const QString& row) {
  QQuickItem* item = findItem(window, row);
  if (!item) return {};
  std::function<QString(QQuickItem*)> walk = [&](QQuickItem* i) -> QString {
    if (i->objectName() == "entryText") return i->property("text").toString();
    for (QQuickItem* child : i->childItems())
      if (QString t = walk(child); !t.isEmpty()) return t;
    return {};
  };
  return walk(item);
}

// Keys through the X server to the focused window, at about a typist's pace.
void typeThroughX(const QString& word) {
  for (QChar c : word) {
    const KeySym sym = XStringToKeysym(QString(c).toLatin1().constData());
    test::sendKey(sym, true);
    QTest::qWait(40);
    test::sendKey(sym, false);
    QTest::qWait(80);
  }
}

bool focus(QQuickWindow* window) {
  window->requestActivate();
  return test::waitUntil([&] { return x11::holdsInputFocus(quint32(window->winId())); }, std::chrono::seconds(10));
}

QPointF centreInScene(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

// The empty state sits in the middle of the page, its text centred under its icon.
void expectCentred(QQuickWindow* window) {
  QQuickItem* page = waitForItem(window, "page");
  QQuickItem* state = waitForItem(window, "emptyState");
  QQuickItem* text = waitForItem(window, "emptyText");
  ASSERT_TRUE(page && state && text);
  const QPointF pageCentre = centreInScene(page);
  EXPECT_NEAR(centreInScene(state).x(), pageCentre.x(), 2);
  EXPECT_NEAR(centreInScene(state).y(), pageCentre.y(), 2);
  EXPECT_NEAR(centreInScene(text).x(), pageCentre.x(), 2);
}

class HistoryPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
  }
};

}  // namespace

TEST_F(HistoryPageWindow, ALongHistoryMakesRowsOnlyForTheScreenAndAnswersTypingWhileItSearches) {
  Shell shell;
  shell.settings.setPinnedEntries({});
  writeLongHistory(shell.history);
  QQuickWindow* window = shell.open();
  ASSERT_TRUE(waitForItem(window, "row_0"));
  const int newest = kDays * kEntriesPerDay - 1;
  EXPECT_TRUE(rowText(window, "row_0").startsWith(QStringLiteral("Entry %1:").arg(newest)));
  // A day of 500 entries: what fits in the window, and a few kept ready beyond it.
  EXPECT_LT(rowItems(window), 80);
  screenshot(window, "history-long-day");

  ASSERT_TRUE(click(window, "searchField"));
  ASSERT_TRUE(focus(window));
  typeThroughX("report");
  QQuickItem* field = findItem(window, "searchField");
  ASSERT_TRUE(test::waitUntil([&] { return field->property("text").toString() == "report"; }, std::chrono::seconds(60)))
      << field->property("text").toString().toStdString();
  // The newest match is the last entry holding the word, listed with its date and time.
  int newestMatch = newest;
  while (!holdsReport(newestMatch)) --newestMatch;
  ASSERT_TRUE(test::waitUntil(
      [&] { return rowText(window, "row_0").startsWith(QStringLiteral("Entry %1:").arg(newestMatch)); },
      std::chrono::seconds(60)))
      << rowText(window, "row_0").toStdString();
  QQuickItem* list = findItem(window, "entries");
  ASSERT_TRUE(list);
  int matches = 0;
  for (int n = 0; n <= newest; ++n) matches += holdsReport(n);
  EXPECT_EQ(list->property("count").toInt(), matches);
  EXPECT_TRUE(rowText(window, "row_1").startsWith(QStringLiteral("Entry %1:").arg(newestMatch - 7)));
  EXPECT_LT(rowItems(window), 80);
  screenshot(window, "history-long-search");

  // Scrolled to the end, the list still makes only what is on screen, and the oldest match is last.
  list->setProperty("contentY", list->property("contentHeight").toReal());
  QMetaObject::invokeMethod(list, "positionViewAtEnd");
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, QStringLiteral("row_%1").arg(matches - 1)); },
                              std::chrono::seconds(30)));
  EXPECT_TRUE(rowText(window, QStringLiteral("row_%1").arg(matches - 1)).startsWith("Entry 0:"));
  EXPECT_LT(rowItems(window), 80);
}

TEST_F(HistoryPageWindow, EmptyStatesSitInTheMiddleOfThePage) {
  Shell shell;
  QQuickWindow* window = shell.open();
  QQuickItem* text = waitForItem(window, "emptyText");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->property("text").toString(), "No transcriptions yet");
  expectCentred(window);
  screenshot(window, "history-empty");

  ASSERT_TRUE(click(window, "searchField"));
  ASSERT_TRUE(focus(window));
  typeThroughX("nothing");
  ASSERT_TRUE(test::waitUntil(
      [&] { return (text = findItem(window, "emptyText")) && text->property("text").toString() == "No results found"; },
      std::chrono::seconds(30)));
  expectCentred(window);
  screenshot(window, "history-no-results");
}
