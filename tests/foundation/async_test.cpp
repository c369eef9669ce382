/*
 * Exercises the async building blocks. ManualClock fires scheduled callbacks only when advanced.
 * CancellationToken stops coroutines at their next check and runs registered callbacks.
 * runOnWorker and SerialWorker carry a value or an exception back to the awaiter. Lifetime ends a
 * bound sleep with a cancellation error once its owner is destroyed. No real time passes: each
 * step is driven by advance or by test::waitUntil.
 */
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "TaskOutcome.h"
#include "TestSupport.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"
#include "foundation/async/Worker.h"

using namespace parlwise;
using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInOrderWithoutRealWaiting) {
  ManualClock clock;
  std::vector<int> fired;
  // Timers fire in order of due time, not in order of scheduling. At 399ms only the 100ms timer
  // has fired, the cancelled 200ms timer never fires, and the 400ms timer needs exactly one more
  // millisecond.
  clock.schedule(400ms, [&] { fired.push_back(2); });
  clock.schedule(100ms, [&] { fired.push_back(1); });
  auto cancelled = clock.schedule(200ms, [&] { fired.push_back(99); });
  cancelled.cancel();
  clock.advance(399ms);
  EXPECT_EQ(fired, std::vector<int>({1}));
  clock.advance(1ms);
  EXPECT_EQ(fired, std::vector<int>({1, 2}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, TimerScheduledFromATimerSeesItsOwnDueTime) {
  ManualClock clock;
  double seenAt = -1;
  const auto start = clock.now();
  // The inner timer is due 2s after its parent fired at 1s, not 2s after the advance ends. One
  // advance of 10s therefore runs both, and the inner one sees 3.0 seconds.
  clock.schedule(1s, [&] { clock.schedule(2s, [&] { seenAt = clock.secondsSince(start); }); });
  clock.advance(10s);
  EXPECT_DOUBLE_EQ(seenAt, 3.0);
}

namespace {
// Cancellation is only checked after a sleep ends, so a cancel between sleeps is noticed at the
// next wake-up. steps counts the loop rounds that completed.
QCoro::Task<int> countSteps(Clock& clock, CancellationToken token, int& steps) {
  for (int i = 0; i < 5; ++i) {
    co_await sleepFor(clock, 1s);
    token.throwIfCancelled();
    ++steps;
  }
  co_return steps;
}
}  // namespace

TEST(Task, CancelledTaskStopsAtItsNextAwait) {
  ManualClock clock;
  CancellationToken token;
  int steps = 0;
  bool cancelledSeen = false;
  // The error handler records whether the failure was a CancellationError. The success handler
  // ignores the value.
  auto task = countSteps(clock, token, steps).then([&](int) {}, [&](const std::exception& e) {
    cancelledSeen = dynamic_cast<const CancellationError*>(&e) != nullptr;
  });
  // Two seconds complete two sleeps. After cancel, the third wake-up throws, so steps stays at 2
  // however far the clock then moves.
  clock.advance(2s);
  EXPECT_EQ(steps, 2);
  token.cancel();
  clock.advance(10s);
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(cancelledSeen);
}

TEST(Task, CancellationCallbacksRunOnceEvenWhenRegisteredLate) {
  CancellationToken token;
  int calls = 0;
  // A callback added after cancel runs at once. The second cancel does not rerun the first
  // callback, so the total is exactly 2.
  token.onCancel([&] { ++calls; });
  token.cancel();
  token.cancel();
  token.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Worker, BlockingWorkRunsOffTheMainThreadAndReturnsItsValue) {
  const auto mainThread = std::this_thread::get_id();
  // The lambda returns 42 only if it ran on a thread other than the test's; -1 would show the work
  // ran inline.
  auto value = test::await(runOnWorker([&] { return std::this_thread::get_id() != mainThread ? 42 : -1; }));
  EXPECT_EQ(value, 42);
}

TEST(Worker, ExceptionOfTheWorkReachesTheAwaiter) {
  SerialWorker worker;
  EXPECT_THROW(test::await(worker.run([]() -> int { throw std::runtime_error("model load failed"); })),
               std::runtime_error);
}

namespace {
// An owner whose coroutine touches it after the sleep: that must never run once it is gone.
struct Sleeper {
  Lifetime lifetime;
  int woke = 0;
  QCoro::Task<int> nap(Clock& clock, CancellationToken early) {
    // The sleep is bound both to lifetime and to the early token. Once the Sleeper is destroyed
    // the coroutine must not resume into the freed object, so the increment of woke never runs.
    auto pause = sleepFor(clock, 1s, lifetime, early);
    co_await pause;
    co_return ++woke;
  }
};
}  // namespace

TEST(Lifetime, ABoundSleepEndsOnTheClockEarlyWhenCancelledAndWithAnErrorWhenItsOwnerGoes) {
  // The expected text is taken from a fresh CancellationError, so the test does not repeat its
  // wording.
  const QString cancelled = QString::fromUtf8(CancellationError().what());
  struct Case {
    const char* name;
    bool cancelEarly;
    bool ownerGoes;
    bool advanceClock;
    bool expectWoke;
  };
  const Case cases[] = {
      {"the clock ends it", false, false, true, true},
      {"a cancellation ends it early", true, false, false, true},
      {"its owner goes", false, true, false, false},
      {"its owner goes after a wake-up was queued", true, true, false, false},
      {"its owner goes, then the clock passes", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CancellationToken early;
    auto sleeper = std::make_unique<Sleeper>();
    test::Outcome<int> outcome;
    // test::track stores the result or the error text in outcome when the task ends.
    auto running = test::track(sleeper->nap(clock, early), outcome);
    EXPECT_FALSE(outcome.done);
    if (c.cancelEarly) early.cancel();
    if (c.ownerGoes) sleeper.reset();
    if (c.advanceClock) clock.advance(1s);
    // Polling is needed because the end may be delivered after the call that triggered it returns.
    ASSERT_TRUE(test::waitUntil([&] { return outcome.done; }));
    if (c.expectWoke) {
      EXPECT_EQ(outcome.value, 1);
    } else {
      // Every owner-gone case ends with no value and the cancellation error. This holds even when
      // an early cancel had already queued a wake-up, and when the clock passes afterwards.
      EXPECT_FALSE(outcome.value);
      EXPECT_EQ(outcome.error, cancelled);
    }
  }
}
