/*
 * Gathers the login name, machine model, OS name, memory size and app version from system files
 * and calls, using formatting helpers that take plain values and can be checked on their own.
 */
#include "foundation/DeviceInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>
#include <QVariant>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace parlwise {

namespace {

QString readTrimmed(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Sysfs values end in a newline; the loops strip control characters and whitespace from both
  // ends, and an unreadable file gives an empty string.
  QString s = QString::fromUtf8(file.readAll());
  while (!s.isEmpty() && (s.front().category() == QChar::Other_Control || s.front().isSpace())) s.remove(0, 1);
  while (!s.isEmpty() && (s.back().category() == QChar::Other_Control || s.back().isSpace())) s.chop(1);
  return s;
}

std::optional<QString> cpuBrand() {
  QFile file(QStringLiteral("/proc/cpuinfo"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The first "model name" line with a non-empty value after its colon wins.
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith("model name")) {
      const QString brand = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
      if (!brand.isEmpty()) return chipFromBrand(brand);
    }
  return std::nullopt;
}

QString loginName() {
  // Falls back to $USER when the password entry or its name is missing.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return qEnvironmentVariable("USER");
}

}  // namespace

QString modelNameWithChip(const QString& p, const std::optional<QString>& chip) {
  if (!chip || chip->isEmpty()) return p;
  const qsizetype open = p.indexOf(u'(');
  const qsizetype close = p.lastIndexOf(u')');
  // With p "Laptop (Gen 3)" and chip "M2", open is 7 and close 13, giving "Laptop (M2, Gen 3)";
  // without parentheses the result is "Laptop (M2)".
  if (open >= 0 && p.indexOf(u')', open) > open)
    return p.left(open) + u'(' + *chip + QStringLiteral(", ") + p.mid(open + 1, close - open - 1) + u')';
  return p + QStringLiteral(" (") + *chip + u')';
}

QString chipFromBrand(const QString& brand) {
  return brand.startsWith(QLatin1String("Apple ")) ? brand.mid(6) : brand;
}

QString appVersionText(const QString& version, const QString& build) {
  return (version.isEmpty() ? QStringLiteral("?") : version) + QStringLiteral(" (") +
         (build.isEmpty() ? QStringLiteral("?") : build) + u')';
}

QString memoryText(double memoryGB) { return QString::asprintf("%.0f GB", memoryGB); }

DeviceInfo DeviceInfo::current() {
  DeviceInfo info;
  info.username = loginName();
  const QString product = readTrimmed(QStringLiteral("/sys/class/dmi/id/product_name"));
  if (!product.isEmpty()) {
    info.modelName = modelNameWithChip(product, cpuBrand());
  } else {
    utsname u{};
    // Without a product name, the model falls back to the kernel's machine field, the hardware
    // architecture string.
    info.modelName = uname(&u) == 0 ? QString::fromUtf8(u.machine) : QString();
  }
  info.osVersion = QSysInfo::prettyProductName();
  const double bytes = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  // Pages times page size in bytes, divided by 2^30: 17,179,869,184 bytes gives 16, and a
  // non-positive product gives 0.
  info.memoryGB = bytes > 0 ? bytes / double(1ull << 30) : 0;
  info.appVersion = appVersionText(QCoreApplication::applicationVersion(),
                                   QCoreApplication::instance()
                                       ? QCoreApplication::instance()->property("buildNumber").toString()
                                       : QString());
  return info;
}

}  // namespace parlwise
