#pragma once
// A tiny model that gives one fixed answer, then ends, to any chat prompt of a catalog model:
// for tests of what the application does with a language model's answer.
#include <QString>

namespace parlwise::test {

// Writes it at `path`, by default the catalog file path of `modelID` (folders created). Returns
// an empty string on success, else what went wrong.
QString writeAnsweringModel(const QString& modelID, const char* answer, const QString& path = {});

}  // namespace parlwise::test
