/*
 * Backs an onboarding step that picks the transcription language and the main hotkey, reading and
 * writing each value directly through SettingsManager. Settings change signals and the recorder's
 * active state all re-emit changed, so the page rereads every property together.
 */
#include "ui/onboarding/BasicSettingsStepModel.h"

#include "app/state/AppState.h"
#include "foundation/SettingsManager.h"
#include "ui/onboarding/OnboardingWizardModel.h"

namespace parlwise::ui {

// The wizard reference is not kept; the recorder session is parented to this object, so Qt deletes
// it along with the step.
BasicSettingsStepModel::BasicSettingsStepModel(OnboardingWizardModel&, SettingsManager& settings,
                                               RecorderSession::Factory factory, QObject* parent)
    : QObject(parent), settings_(settings), recorder_(new RecorderSession(std::move(factory), this)) {
  connect(&settings_, &SettingsManager::selectedLanguageChanged, this, &BasicSettingsStepModel::changed);
  connect(&settings_, &SettingsManager::selectedASREngineChanged, this, &BasicSettingsStepModel::changed);
  connect(&settings_, &SettingsManager::hotkeyConfigChanged, this, &BasicSettingsStepModel::changed);
  connect(&settings_, &SettingsManager::toggleLLMHotkeyConfigChanged, this, &BasicSettingsStepModel::changed);
  connect(recorder_, &RecorderSession::activeChanged, this, &BasicSettingsStepModel::changed);
}

// The choices depend on the selected speech engine, which is why selectedASREngineChanged also
// emits changed: switching engine rebuilds this list.
QVariantList BasicSettingsStepModel::languages() const {
  QVariantList out;
  for (const LanguageOption& o : languageOptions(settings_.selectedASREngine()))
    out.append(QVariantMap{{QStringLiteral("code"), o.code}, {QStringLiteral("name"), o.name}});
  return out;
}

QString BasicSettingsStepModel::selectedLanguage() const { return settings_.selectedLanguage(); }
void BasicSettingsStepModel::setSelectedLanguage(const QString& code) { settings_.setSelectedLanguage(code); }
QString BasicSettingsStepModel::hotkeyName() const { return settings_.hotkeyConfig().displayName; }
QString BasicSettingsStepModel::toggleHotkeyName() const { return settings_.toggleLLMHotkeyConfig().displayName; }

void BasicSettingsStepModel::changeHotkey() {
  // An empty result from the recorder leaves the stored hotkey untouched; only the main hotkey is
  // written here, not the toggle one.
  recorder_->open([this](std::optional<HotkeyConfig> config) {
    if (config) settings_.setHotkeyConfig(*config);
  });
}

}  // namespace parlwise::ui
