/*
 * Holds two pieces. The idle timer keeps at most one pending handle and re-arms by cancelling the
 * previous one. The reload registry keeps the reload in flight together with the generation it
 * began in, so a late clear from a stale reload leaves a newer one alone.
 */
#include "foundation/async/IdleUnload.h"

namespace parlwise {

IdleUnloadTimer::IdleUnloadTimer(Clock& clock, std::chrono::seconds delay, Category category, QString tag)
    : clock_(clock), delay_(delay), category_(category), tag_(std::move(tag)) {}

// Cancelling here means onIdle does not run after this object is gone.
IdleUnloadTimer::~IdleUnloadTimer() {
  if (pending_) pending_->cancel();
}

void IdleUnloadTimer::schedule(std::function<void()> onIdle) {
  if (userActive_) {
    qCInfo(category_, "%s Schedule skipped (user active)", qUtf8Printable(tag_));
    return;
  }
  if (pending_) pending_->cancel();
  qCInfo(category_, "%s Scheduled in %.*fs", qUtf8Printable(tag_), 1, std::chrono::duration<double>(delay_).count());
  pending_ = clock_.schedule(delay_, std::move(onIdle));
}

void IdleUnloadTimer::cancel(const QString& reason) {
  if (!pending_) return;
  pending_->cancel();
  pending_.reset();
  qCInfo(category_, "%s Cancelled (%s)", qUtf8Printable(tag_), qUtf8Printable(reason));
}

// finished is set before resuming, so a waiter that awaits again proceeds at once. The loop runs
// over a local vector, so it touches no member after a resume.
void BackgroundReloads::Reload::finish(std::exception_ptr outcome) {
  finished = true;
  failure = std::move(outcome);
  std::vector<std::coroutine_handle<>> resumed;
  resumed.swap(waiters);
  for (auto h : resumed) h.resume();
}

BackgroundReloads::BackgroundReloads(IdleUnloadTimer::Category category, QString tag)
    : category_(category), tag_(std::move(tag)) {}

BackgroundReloads::~BackgroundReloads() {
  if (current_) current_->cancellation.cancel();
}

std::shared_ptr<BackgroundReloads::Reload> BackgroundReloads::begin() {
  current_ = std::make_shared<Reload>();
  currentGeneration_ = generation_;
  return current_;
}

void BackgroundReloads::invalidate(const QString& reason) {
  ++generation_;
  if (!current_) return;
  current_->cancellation.cancel();
  current_.reset();
  currentGeneration_.reset();
  qCInfo(category_, "%s BG reload invalidated (%s)", qUtf8Printable(tag_), qUtf8Printable(reason));
}

void BackgroundReloads::clear(int64_t generation) {
  // Suppose a reload begun at generation 3 finishes after an invalidate and a new begin at 4. Its
  // clear(3) then changes nothing.
  if (currentGeneration_ != generation) return;
  current_.reset();
  currentGeneration_.reset();
}

}  // namespace parlwise
