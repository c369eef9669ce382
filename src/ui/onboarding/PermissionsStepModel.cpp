/*
 * Walks the user through microphone, launch at login, Accessibility and Input Monitoring in that
 * order, then keeps polling. The constructor starts runSequentialFlow(), a coroutine that reads
 * statuses through check_ and passes the three grants to the wizard, which stores them and bases
 * canProceed on them. At each stage the coroutine waits until the grant appears or the user
 * answers the login question. The flow and the later polling both copy the shared alive_ flag,
 * which the destructor clears, and each stops at its next check after that.
 */
#include "ui/onboarding/PermissionsStepModel.h"

#include <QPointer>

#include "foundation/SettingsManager.h"
#include "ui/onboarding/OnboardingWizardModel.h"

namespace parlwise::ui {
namespace {
using namespace std::chrono_literals;
}

PermissionsStepModel::PermissionsStepModel(OnboardingWizardModel& wizard, SettingsManager& settings,
                                           PermissionCheck check, Clock& clock, QObject* parent)
    : QObject(parent), wizard_(wizard), settings_(settings), check_(std::move(check)), clock_(clock) {
  connect(&settings_, &SettingsManager::launchAtLoginChanged, this, &PermissionsStepModel::changed);
  // setPermissions emits the wizard's canProceedChanged, so this connection refreshes this step's
  // grant properties.
  connect(&wizard_, &OnboardingWizardModel::canProceedChanged, this, &PermissionsStepModel::changed);
  runSequentialFlow();
}

// The flow and the polling hold only the flag: once the step is gone they end at their next turn.
PermissionsStepModel::~PermissionsStepModel() { *alive_ = false; }

bool PermissionsStepModel::micGranted() const { return wizard_.micPermissionGranted(); }
bool PermissionsStepModel::accessibilityGranted() const { return wizard_.accessibilityPermissionGranted(); }
bool PermissionsStepModel::inputMonitoringGranted() const { return wizard_.inputMonitoringPermissionGranted(); }
bool PermissionsStepModel::launchAtLogin() const { return settings_.launchAtLogin(); }

QCoro::Task<bool> PermissionsStepModel::readStatuses() {
  auto alive = alive_;
  // Without a check function, a default-constructed state is used.
  const PermissionState state = check_ ? co_await check_() : PermissionState{};
  // The object may be gone after the await, so only the copied flag is read before any member is
  // touched.
  if (!*alive) co_return false;
  micDenied_ = state.micDenied;
  wizard_.setPermissions(state.micGranted, state.accessibilityGranted, state.inputMonitoringGranted);
  emit changed();
  co_return true;
}

void PermissionsStepModel::syncLoginItem() {
  // The login item's actual state overrides the stored setting.
  const bool on = loginItemIsOn();
  if (settings_.launchAtLogin() != on) settings_.setLaunchAtLogin(on);
}

QCoro::Task<> PermissionsStepModel::runSequentialFlow() {
  auto alive = alive_;
  if (!co_await readStatuses()) co_return;
  syncLoginItem();
  // If the login item is already on, the login question is skipped.
  loginConfirmed_ = settings_.launchAtLogin();

  // A request only shows instructions, so the grant has to come from outside the application; the
  // loop reads it again every 1.5 s.
  if (!micGranted()) requestMicrophone();
  while (*alive && !micGranted()) {
    co_await sleepFor(clock_, 1500ms);
    if (!*alive || !co_await readStatuses()) co_return;
  }
  if (!*alive) co_return;

  if (!loginConfirmed_) {
    showLoginAlert_ = true;
    emit changed();
  }
  while (*alive && !loginConfirmed_) co_await sleepFor(clock_, 300ms);
  if (!*alive) co_return;

  if (!accessibilityGranted()) requestAccessibility();
  while (*alive && !accessibilityGranted()) {
    co_await sleepFor(clock_, 1500ms);
    if (!*alive || !co_await readStatuses()) co_return;
  }
  if (!*alive) co_return;

  if (!inputMonitoringGranted()) requestInputMonitoring();
  while (*alive && !inputMonitoringGranted()) {
    co_await sleepFor(clock_, 1500ms);
    if (!*alive || !co_await readStatuses()) co_return;
  }
  if (!*alive) co_return;

  // All three are granted, so the last stage's instructions are cleared.
  setInstruction(QString());
  sequentialFlowCompleted_ = true;
  emit changed();
  // Polling continues after the flow, so a permission withdrawn later turns canProceed off again.
  co_await pollStatuses();
}

QCoro::Task<> PermissionsStepModel::pollStatuses() {
  auto alive = alive_;
  while (*alive) {
    co_await sleepFor(clock_, 1500ms);
    if (!*alive || !co_await readStatuses()) co_return;
    // A login item changed outside the application is picked up here as well.
    syncLoginItem();
  }
}

void PermissionsStepModel::setInstruction(const QString& text) {
  if (instruction_ == text) return;
  instruction_ = text;
  emit changed();
}

void PermissionsStepModel::requestMicrophone() { setInstruction(microphoneInstructions()); }

void PermissionsStepModel::enableLaunchAtLogin() {
  settings_.setLaunchAtLogin(true);
  loginConfirmed_ = true;
  showLoginAlert_ = false;
  emit changed();
}

void PermissionsStepModel::skipLaunchAtLogin() {
  loginConfirmed_ = true;
  showLoginAlert_ = false;
  emit changed();
}

void PermissionsStepModel::requestAccessibility() { setInstruction(accessibilityInstructions()); }
void PermissionsStepModel::requestInputMonitoring() { setInstruction(inputMonitoringInstructions()); }

}  // namespace parlwise::ui
