#pragma once
// The speech models installed from Debian's PocketSphinx language packages. A locale is
// installed when its package's model files exist.
#include <QString>
#include <QStringList>
#include <optional>

namespace parlwise {

struct SpeechModelFiles {
  QString locale;         // "en-US"
  QString acousticModel;  // folder
  QString languageModel;  // general n-gram model
  QString dictionary;     // pronunciations
};

namespace SpeechModelInventory {

// Locales with a model in the Debian archive, installed or not.
QStringList knownLocales();
// Locales whose model files are all present.
QStringList installedLocales();
// The Debian package that provides the locale's model; empty when there is none.
QString packageForLocale(const QString& locale);
// The installed model for a locale identifier: language and region must match, and a
// locale without a region takes the language's model.
std::optional<SpeechModelFiles> installedModel(const QString& locale);

// Where the packages put their models (/usr/share/pocketsphinx/model); tests point it
// at an empty folder to see a machine without them.
QString modelRoot();
void setModelRoot(const QString& root);

}  // namespace SpeechModelInventory
}  // namespace parlwise
