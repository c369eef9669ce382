/*
 * Creates the onboarding and settings windows on request from the application delegate. The
 * constructor installs the delegate's present and close callbacks, each guarded by a QPointer so a
 * call after this object is gone does nothing, and the destructor clears them. showOnboarding and
 * showSettings gather the delegate's services into the bundles the window controllers need; the
 * settings controller is built once and reused until closeSettings hands it to deleteLater, and
 * the onboarding controller is dropped after its completion callback returns.
 */
#include "ui/UiWiring.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "app/AppDelegate.h"
#include "app/hotkeys/HotkeyManager.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "asr/ASRBenchmarkService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "refinement/FoundationModelService.h"
#include "refinement/LLMService.h"
#include "refinement/style/StyleLearningService.h"
#include "ui/models/ModelsSettingsModel.h"
#include "ui/common/PreviousApplication.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/readaloud/TTSQwen3LocalSectionModel.h"
#include "ui/settings/SettingsWindowController.h"

namespace parlwise::ui {

UiWindows::UiWindows(AppDelegate& delegate, QObject* parent) : QObject(parent), delegate_(delegate) {
  QPointer<UiWindows> self(this);
  delegate_.presentOnboarding = [self] {
    if (self) self->showOnboarding();
  };
  delegate_.presentSettings = [self](const QString& section) {
    if (self) self->showSettings(section);
  };
  delegate_.closeSettings = [self] {
    // Called from a button of the window itself: the window goes once that click is handled.
    if (!self || !self->settings_) return;
    // The window is hidden at once, but the controller is deleted only by the event loop, since
    // the click that asked for this is still being handled inside it.
    if (QQuickWindow* window = self->settings_->window()) window->hide();
    self->settings_.release()->deleteLater();
  };
}

// Clearing the callbacks stops the delegate from calling into this object once it is destroyed.
UiWindows::~UiWindows() {
  delegate_.presentOnboarding = nullptr;
  delegate_.presentSettings = nullptr;
  delegate_.closeSettings = nullptr;
}

void UiWindows::showOnboarding() {
  AppDelegate& d = delegate_;
  OnboardingServices services{d.settings(),
                              d.appState(),
                              d.asrBenchmarkService(),
                              AnalyticsService::shared(),
                              [&asr = d.asrBenchmarkService()](const QString& modelID) {
                                return asr.loadEngine(ASREngine::qwen, modelID);
                              },
                              [&d] { return std::make_unique<HotkeyRecorder>(&d.keySource()); },
                              systemPermissionCheck(),
                              Clock::system()};
  // Each call builds a new controller, replacing any previous one.
  onboarding_ = std::make_unique<OnboardingWindowController>(std::move(services));
  QPointer<AppDelegate> delegate(&d);
  QPointer<UiWindows> self(this);
  onboarding_->onComplete = [self, delegate] {
    // The controller is dropped once its call has returned.
    if (self) QTimer::singleShot(0, self, [self] { if (self) self->onboarding_.reset(); });
    if (delegate) delegate->completeOnboarding();
  };
  onboarding_->onRequestHotkeySetup = [delegate] {
    if (delegate) delegate->setupDictationForOnboarding();
  };
  onboarding_->onRequestToggleLLMSetup = [delegate] {
    if (delegate) delegate->setupToggleLLMHotkey();
  };
  onboarding_->show();
}

void UiWindows::showSettings(const QString& section) {
  AppDelegate& d = delegate_;
  // While the setup window is up nothing opens the settings: its completion does.
  if (!d.settings().onboardingCompleted()) return;
  // The controller and its services are built only on the first request; later requests reuse the
  // open window.
  if (!settings_) {
    QPointer<AppDelegate> delegate(&d);
    SettingsServices services{d.settings(),
                              d.appState(),
                              d.hintPromptService(),
                              [&d]() -> PresetSwitchService& { return d.presetSwitchService(); },
                              [&d] { return std::make_unique<HotkeyRecorder>(&d.keySource()); },
                              systemPermissionCheck(),
                              [delegate](bool recording) {
                                if (!delegate) return;
                                // While a key is recorded the dictation key must not start a recording.
                                if (recording) {
                                  delegate->pauseDictationHotkey();
                                } else if (delegate->hotkeyManager()) {
                                  delegate->setupHotkeys();
                                }
                              }};
    QPointer<UiWindows> self(this);
    services.pages = {&d.historyService(),
                      &d.textInjectionService(),
                      &d.styleLearningService(),
                      &d.llmService(),
                      [delegate](const QString& text) {
                        if (delegate) delegate->showQuickDictionaryPanel(text);
                      },
                      [self] {
                        // Passes the settings window when it is open, or null once it has been
                        // closed.
                        return stepAsideForPreviousApplication(self && self->settings_ ? self->settings_->window()
                                                                                         : nullptr);
                      },
                      {},
                      {&d.asrBenchmarkService(), [delegate] {
                         if (delegate) delegate->restartOnboarding();
                       }}};
    // Each call creates a new page model.
    services.makeModelsPage = [&d]() -> QObject* {
      return new ModelsSettingsModel({d.settings(), d.appState(), d.asrBenchmarkService(), d.llmService(),
                                      d.mlxCoordinator(), &d.foundationModelService(), [](const QString& path) {
                                        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
                                      }});
    };
    services.makeReadAloudPage = []() -> QObject* {
      return new TTSQwen3LocalSectionModel(TTSReadAloudService::shared(), TTSPlayback::shared(),
                                           UserDefaultsStore::shared());
    };
    settings_ = std::make_unique<SettingsWindowController>(std::move(services));
  }
  // The window comes up at the page asked for, also when it is open already: the menu's
  // "Send Feedback" and the Debug switch (which the sidebar cannot reach) lead to their pages.
  settings_->showAt(settingsSectionFromTitle(section).value_or(SettingsSection::general));
}

}  // namespace parlwise::ui
