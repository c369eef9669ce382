/*
 * Derives the application's folders from Qt's generic writable locations. Only applicationSupport
 * and configuration append the Parlwise subfolder. None of these functions creates a folder;
 * ensureDirectory does that, parents included.
 */
#include "foundation/Paths.h"

#include <QDir>
#include <QStandardPaths>

namespace parlwise::paths {
namespace {
const QString kAppFolder = QStringLiteral("Parlwise");
}

QString applicationSupport() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + kAppFolder;
}

QString caches() { return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation); }

QString configHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation); }

QString configuration() { return configHome() + QLatin1Char('/') + kAppFolder; }

bool ensureDirectory(const QString& path) { return QDir().mkpath(path); }

}  // namespace parlwise::paths
