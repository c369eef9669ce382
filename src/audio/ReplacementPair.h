#pragma once
// One pair of the replacement dictionary: `source` is written as `target`.
#include <QString>

namespace parlwise {

struct ReplacementPair {
  QString source;
  QString target;
  bool operator==(const ReplacementPair&) const = default;
};

}  // namespace parlwise
