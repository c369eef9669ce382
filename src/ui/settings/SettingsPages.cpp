/*
 * Maps the General, Language, History, Learning, Feedback and Debug sections to their QML file
 * names and builds each one's view-model from the SettingsServices bundle. SettingsViewModel calls
 * both functions for exactly these six sections. Any other section gets UnavailablePage.qml and no
 * view-model.
 */
#include "ui/settings/SettingsPages.h"

#include "foundation/AnalyticsService.h"
#include "foundation/UserDefaultsStore.h"
#include "ui/debug/DebugPageModel.h"
#include "ui/debug/FolderReveal.h"
#include "ui/settings/ContactImport.h"
#include "ui/settings/FeedbackPageModel.h"
#include "ui/settings/GeneralPageModel.h"
#include "ui/settings/HistoryPageModel.h"
#include "ui/settings/LanguagePageModel.h"
#include "ui/settings/LearningPageModel.h"
#include "ui/settings/SettingsViewModel.h"

namespace parlwise::ui {

QString settingsPageFile(SettingsSection section) {
  switch (section) {
    case SettingsSection::general: return QStringLiteral("GeneralPage.qml");
    case SettingsSection::language: return QStringLiteral("LanguagePage.qml");
    case SettingsSection::history: return QStringLiteral("HistoryPage.qml");
    case SettingsSection::learning: return QStringLiteral("LearningPage.qml");
    case SettingsSection::feedback: return QStringLiteral("FeedbackPage.qml");
    case SettingsSection::debug: return QStringLiteral("DebugPage.qml");
    default: return QStringLiteral("UnavailablePage.qml");
  }
}

// Every view-model is made with new and no parent, so the caller owns it; SettingsViewModel
// deletes it when the page changes.
QObject* makeSettingsPage(SettingsSection section, const SettingsServices& services) {
  const SettingsPageServices& pages = services.pages;
  switch (section) {
    case SettingsSection::general: return new GeneralPageModel(services.settings);
    case SettingsSection::language: return new LanguagePageModel(services.settings, services.appState);
    case SettingsSection::history:
      // History, Learning and Debug need services passed as optional pointers; if one is missing,
      // the result is null instead of a page.
      if (!pages.history || !pages.injection) return nullptr;
      return new HistoryPageModel({*pages.history, services.settings, *pages.injection, AnalyticsService::shared(),
                                   pages.showQuickDictionary, pages.leaveForPreviousApplication});
    case SettingsSection::learning:
      if (!pages.styleLearning || !pages.llm) return nullptr;
      return new LearningPageModel(
          {*pages.styleLearning, *pages.llm, services.settings, services.dictionary, {}, accountFullName()});
    case SettingsSection::feedback: {
      // The transport is copied into the sender. The endpoint is read from the user defaults at
      // each send, so a changed endpoint applies to the next report without remaking the page.
      return new FeedbackPageModel([transport = pages.feedbackTransport](FeedbackForm form) {
        return sendFeedback(std::move(form), FeedbackEndpoint::fromSettings(UserDefaultsStore::shared()), transport);
      });
    }
    case SettingsSection::debug:
      if (!pages.llm || !pages.debug.asr) return nullptr;
      return new DebugPageModel({services.settings, *pages.llm, *pages.debug.asr, services.appState,
                                 pages.debug.restartOnboarding, revealFolder});
    default: return nullptr;
  }
}

}  // namespace parlwise::ui
