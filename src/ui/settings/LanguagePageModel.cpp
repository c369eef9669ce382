/*
 * Offers the recognition languages of the selected ASR engine and resolves "System Language" from
 * the user's preferred UI languages. Every property is recomputed from the settings on each read.
 * `changed` is re-emitted whenever the language or the engine setting changes, so the view rereads
 * them all.
 */
#include "ui/settings/LanguagePageModel.h"

#include <QLocale>
#include <QRegularExpression>

#include "foundation/SettingsManager.h"

namespace parlwise::ui {

namespace {

// The primary language subtag of a BCP 47 tag ("zh-Hans-CN" → "zh", "fil_PH" → "fil").
QString languageSubtag(const QString& tag) {
  // Splits at the first of "-", "_", "@" or "." and lowercases the result, so "en_US.UTF-8" gives
  // "en".
  return tag.section(QRegularExpression(QStringLiteral("[-_@.]")), 0, 0).toLower();
}

// The table lists Filipino under its older two-letter code.
QString tableCode(const QString& subtag) {
  return subtag == QLatin1String("fil") ? QStringLiteral("tl") : subtag;
}

}  // namespace

QString systemLanguageCode(const QStringList& preferredLanguages, const QVector<LanguageOption>& options) {
  // Only the first preferred language counts; an empty list counts as "en".
  const QString first = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
  const QString code = tableCode(languageSubtag(first));
  for (const auto& option : options)
    if (option.code == code) return code;
  // A language the engine does not offer falls back to "en". For example, "fil-PH" maps to "tl"
  // and is kept only when "tl" is among the options.
  return QStringLiteral("en");
}

QString systemLanguageLabel(const QString& code, const QVector<LanguageOption>& options) {
  QString name = code;
  // The last matching option names the code. With no match the bare code is shown, as in "System
  // Language (xx)".
  for (const auto& option : options)
    if (option.code == code) name = option.name;
  return QObject::tr("System Language") + QStringLiteral(" (") + name + QStringLiteral(")");
}

LanguagePageModel::LanguagePageModel(SettingsManager& settings, AppState& appState, QStringList preferredLanguages,
                                     QObject* parent)
    : QObject(parent), settings_(settings), appState_(appState), preferredLanguages_(std::move(preferredLanguages)) {
  // An empty list passed in is replaced by the system locale's UI languages.
  if (preferredLanguages_.isEmpty()) preferredLanguages_ = QLocale::system().uiLanguages();
  connect(&settings_, &SettingsManager::selectedLanguageChanged, this, &LanguagePageModel::changed);
  connect(&settings_, &SettingsManager::selectedASREngineChanged, this, &LanguagePageModel::changed);
}

// The choices follow the engine selected now, so switching engines changes the list.
QVector<LanguageOption> LanguagePageModel::options() const { return languageOptions(settings_.selectedASREngine()); }

QString LanguagePageModel::selectedLanguage() const { return settings_.selectedLanguage(); }
QString LanguagePageModel::systemCode() const { return systemLanguageCode(preferredLanguages_, options()); }
QString LanguagePageModel::systemLabel() const { return systemLanguageLabel(systemCode(), options()); }

QVariantList LanguagePageModel::languages() const {
  QVariantList out;
  for (const auto& option : options())
    out.append(QVariantMap{{QStringLiteral("code"), option.code}, {QStringLiteral("name"), option.name}});
  return out;
}

void LanguagePageModel::selectLanguage(const QString& code) {
  // The app state is updated before the stored setting.
  appState_.setSelectedLanguage(code);
  settings_.setSelectedLanguage(code);
  // The setter stays silent when the code is already stored; the page redraws anyway.
  emit changed();
}

}  // namespace parlwise::ui
