#pragma once
// The machine as feedback reports and the setup advisor describe it.
#include <QString>
#include <optional>

namespace parlwise {

struct DeviceInfo {
  QString username;
  QString modelName;
  QString osVersion;
  double memoryGB = 0;  // physical memory in GiB
  QString appVersion;

  static DeviceInfo current();
};

// "name (chip, rest)" for "name (rest)", else "name (chip)"; the name alone without a chip.
QString modelNameWithChip(const QString& productName, const std::optional<QString>& chip);
// The chip from a CPU brand string: a leading "Apple " dropped.
QString chipFromBrand(const QString& brand);
// "<short version> (<build>)", "?" for a part that is missing.
QString appVersionText(const QString& version, const QString& build);
QString memoryText(double memoryGB);

}  // namespace parlwise
