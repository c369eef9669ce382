#pragma once
#include <QList>

#include "audio/ReplacementPair.h"

namespace parlwise {

using ReplacementPairs = QList<ReplacementPair>;

}  // namespace parlwise
