/*
 * Builds the first-run window around a fresh wizard model and decides how that window ends. show()
 * snapshots the eight wizard settings, creates the QML engine once, replaces any old window and
 * wizard, and wires the wizard's callbacks to this controller through a guarded pointer. The
 * window's Close event reaches windowWillClose through the event filter. If complete() has already
 * set isCompleting_, that call does nothing. Otherwise it cancels the wizard's model load,
 * restores the snapshot and calls terminate.
 */
#include "ui/onboarding/OnboardingWindowController.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "foundation/Log.h"
#include "ui/common/QuickWindow.h"
#include "foundation/SettingsManager.h"
#include "ui/settings/SettingsWindowController.h"

PARLWISE_DEFINE_LOG(lcOnboardingWindow, "Onboarding")

namespace parlwise::ui {

// take() and restore() both walk this list, so its order is the restore order and a name added
// here is both captured and written back.
const QList<const char*>& wizardSettings() {
  static const QList<const char*> names{"selectedASREngine", "selectedLanguage",    "hotkeyConfig",
                                        "selectedMode",      "selectedASRModelName", "useLLMRefinement",
                                        "selectedLLMModelID", "launchAtLogin"};
  return names;
}

OnboardingSettingsSnapshot OnboardingSettingsSnapshot::take(const SettingsManager& s) {
  OnboardingSettingsSnapshot snapshot;
  // Each value is read through Qt's property lookup by name; a name SettingsManager does not
  // declare gives an invalid QVariant.
  for (const char* name : wizardSettings()) snapshot.values.insert(QString::fromLatin1(name), s.property(name));
  return snapshot;
}

void OnboardingSettingsSnapshot::restore(SettingsManager& s) const {
  // Through the properties' setters, so each write is stored and has its usual effects.
  for (const char* name : wizardSettings()) {
    // A false result means the value did not go through a declared property, so it is logged and
    // the loop goes on with the rest.
    const bool written = s.setProperty(name, values.value(QString::fromLatin1(name)));
    if (!written) qCWarning(lcOnboardingWindow) << "Setting not restored:" << name;
  }
}

OnboardingWindowController::OnboardingWindowController(OnboardingServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), terminate([] { QCoreApplication::quit(); }) {}

OnboardingWindowController::~OnboardingWindowController() {
  // The filter is removed first, so destroying the window no longer reaches eventFilter and cannot
  // trigger a restore and quit.
  if (window_) window_->removeEventFilter(this);
  delete window_.data();
  delete wizard_.data();
}

void OnboardingWindowController::show() {
  // A second show() while the window is visible only brings it forward; the snapshot and wizard
  // stay as they are.
  if (window_ && window_->isVisible()) {
    window_->raise();
    window_->requestActivate();
    return;
  }
  // The snapshot is taken before the new wizard can change anything, so an early close puts back
  // the values from this show().
  settingsSnapshot_ = OnboardingSettingsSnapshot::take(services_.settings);
  if (!engine_) engine_ = makeUiEngine();
  if (window_) window_->removeEventFilter(this);
  delete window_.data();
  delete wizard_.data();
  wizard_ = new OnboardingWizardModel(services_);
  // The callbacks hold a QPointer to the controller, so one that fires after the controller is
  // gone does nothing.
  QPointer<OnboardingWindowController> self(this);
  wizard_->onComplete = [self] {
    if (self) self->complete();
  };
  wizard_->onRequestHotkeySetup = [self] {
    if (self && self->onRequestHotkeySetup) self->onRequestHotkeySetup();
  };
  wizard_->onRequestToggleLLMSetup = [self] {
    if (self && self->onRequestToggleLLMSetup) self->onRequestToggleLLMSetup();
  };
  window_ = showCentredWindow(*engine_, QUrl(QStringLiteral("qrc:/Parlwise/Ui/OnboardingWindow.qml")),
                              {{QStringLiteral("wizard"), QVariant::fromValue(wizard_.data())}}, this, lcOnboardingWindow());
}

QQuickWindow* OnboardingWindowController::window() const { return qobject_cast<QQuickWindow*>(window_.data()); }

bool OnboardingWindowController::eventFilter(QObject* watched, QEvent* event) {
  // Only Close on the current window counts; the base call still lets the close go ahead.
  if (watched && watched == window_.data() && event->type() == QEvent::Close) windowWillClose();
  return QObject::eventFilter(watched, event);
}

void OnboardingWindowController::complete() {
  // This is set before close(), so the Close event that close() raises passes windowWillClose
  // without restoring settings or quitting.
  isCompleting_ = true;
  if (window_) window_->close();
  QWindow* closed = window_;
  // window_ is cleared before deleteLater, so a later show() builds a new window instead of
  // raising this one. The wizard stays until the next show() or the destructor.
  window_ = nullptr;
  if (closed) closed->deleteLater();
  if (onComplete) onComplete();
}

void OnboardingWindowController::windowWillClose() {
  if (isCompleting_) return;
  // A model still loading would write its settings over the restored ones when it finishes.
  if (wizard_) wizard_->cancelLoad();
  if (settingsSnapshot_) settingsSnapshot_->restore(services_.settings);
  qCInfo(lcOnboardingWindow) << "Setup window closed before completion; quitting";
  if (terminate) terminate();
}

}  // namespace parlwise::ui
