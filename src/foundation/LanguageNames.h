#pragma once
#include <QString>

namespace parlwise {

// The English name of a language or locale code; the code itself when there is none.
QString englishLanguageName(const QString& code);

}  // namespace parlwise
