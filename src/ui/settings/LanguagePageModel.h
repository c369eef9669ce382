#pragma once
// The Language page: a row for the system's preferred language and one per language the
// selected speech engine recognises; a choice goes to the running state and the settings.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <qqmlintegration.h>

#include "app/state/AppState.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

// The system language as a code of `options`: the language subtag of the first preferred
// language ("fil" stays Filipino's "fil", never "fi"), matched on the table's codes, "en" else.
// Filipino is listed as "tl", so "fil" is looked up under that name too.
QString systemLanguageCode(const QStringList& preferredLanguages, const QVector<LanguageOption>& options);
QString systemLanguageLabel(const QString& code, const QVector<LanguageOption>& options);

class LanguagePageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QString selectedLanguage READ selectedLanguage NOTIFY changed)
  Q_PROPERTY(QString systemLanguageCode READ systemCode NOTIFY changed)
  Q_PROPERTY(QString systemLanguageLabel READ systemLabel NOTIFY changed)
  Q_PROPERTY(QVariantList languages READ languages NOTIFY changed)
 public:
  // `preferredLanguages` stands in for the platform's list (tests); empty takes the system's.
  LanguagePageModel(SettingsManager& settings, AppState& appState, QStringList preferredLanguages = {},
                    QObject* parent = nullptr);

  QString selectedLanguage() const;
  QString systemCode() const;
  QString systemLabel() const;
  QVariantList languages() const;

  Q_INVOKABLE void selectLanguage(const QString& code);

 signals:
  void changed();

 private:
  QVector<LanguageOption> options() const;

  SettingsManager& settings_;
  AppState& appState_;
  QStringList preferredLanguages_;
};

}  // namespace parlwise::ui
