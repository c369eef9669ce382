/*
 * Matches locale identifiers against the PocketSphinx packages in kPackages and tells which of
 * them have their model files under a model root that may change at run time. Both the asked
 * locale and each package's locale pass through split(), and filesFor() builds the paths and
 * checks that the files exist.
 */
#include "platform/speech/SpeechModelInventory.h"

#include <QFileInfo>
#include <mutex>

namespace parlwise::SpeechModelInventory {
namespace {

struct Package {
  const char* locale;
  const char* debianPackage;
  const char* folder;  // below the model root
  const char* acoustic;
  const char* languageModel;
  const char* dictionary;
};

// The language packages Debian ships for PocketSphinx.
constexpr Package kPackages[] = {
    {"en-US", "pocketsphinx-en-us", "en-us", "en-us", "en-us.lm.bin", "cmudict-en-us.dict"},
};

// Guards the root behind rootStorage(); modelRoot() and setModelRoot() both take it, so a read
// never sees a half-written QString.
std::mutex rootMutex;
QString& rootStorage() {
  static QString root = QStringLiteral("/usr/share/pocketsphinx/model");
  return root;
}

// The language is lower-cased, the region upper-cased, and '_' counts as '-': "en_us" gives {"en",
// "US"} and "EN" gives {"en", ""}; only the first dash splits.
std::pair<QString, QString> split(const QString& locale) {
  QString normal = locale;
  normal.replace('_', '-');
  const int dash = normal.indexOf('-');
  if (dash < 0) return {normal.toLower(), QString()};
  return {normal.left(dash).toLower(), normal.mid(dash + 1).toUpper()};
}

std::optional<SpeechModelFiles> filesFor(const Package& p) {
  const QString dir = modelRoot() + '/' + QLatin1String(p.folder) + '/';
  SpeechModelFiles files{QLatin1String(p.locale), dir + QLatin1String(p.acoustic),
                         dir + QLatin1String(p.languageModel), dir + QLatin1String(p.dictionary)};
  // The acoustic model is a folder, so its mdef file stands for it; if any of the three files is
  // missing, the locale counts as not installed.
  if (!QFileInfo(files.acousticModel + "/mdef").isFile() || !QFileInfo(files.languageModel).isFile() ||
      !QFileInfo(files.dictionary).isFile())
    return std::nullopt;
  return files;
}

}  // namespace

QString modelRoot() {
  std::lock_guard guard(rootMutex);
  return rootStorage();
}

void setModelRoot(const QString& root) {
  std::lock_guard guard(rootMutex);
  rootStorage() = root;
}

QStringList knownLocales() {
  QStringList out;
  for (const auto& p : kPackages) out << QLatin1String(p.locale);
  return out;
}

QStringList installedLocales() {
  QStringList out;
  for (const auto& p : kPackages)
    if (filesFor(p)) out << QLatin1String(p.locale);
  return out;
}

QString packageForLocale(const QString& locale) {
  const auto [language, region] = split(locale);
  for (const auto& p : kPackages) {
    const auto [pl, pr] = split(QLatin1String(p.locale));
    // An empty region takes the first package of that language, whatever its region.
    if (pl == language && (region.isEmpty() || pr == region)) return QLatin1String(p.debianPackage);
  }
  return {};
}

std::optional<SpeechModelFiles> installedModel(const QString& locale) {
  const auto [language, region] = split(locale);
  if (language.isEmpty()) return std::nullopt;
  for (const auto& p : kPackages) {
    const auto [pl, pr] = split(QLatin1String(p.locale));
    // The first matching package decides; when its files are missing, the result is nullopt.
    if (pl == language && (region.isEmpty() || pr == region)) return filesFor(p);
  }
  return std::nullopt;
}

}  // namespace parlwise::SpeechModelInventory
