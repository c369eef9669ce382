#pragma once
// The application's language codes as speech locale identifiers.
#include <QString>

namespace parlwise {

// "ja" → "ja-JP"; a code outside the table is returned unchanged.
QString speechLocaleIdentifier(const QString& languageCode);

}  // namespace parlwise
