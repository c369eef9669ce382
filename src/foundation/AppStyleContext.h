#pragma once
// The style of the application that text is pasted into.
#include <QString>

#include <optional>

namespace parlwise {

enum class AppStyleContext { casualShort, formalEmail, conciseCodeChat, neutral };

QString rawValue(AppStyleContext context);
// Exactly the four case names; anything else gives none.
std::optional<AppStyleContext> appStyleContextFromRawValue(const QString& raw);

}  // namespace parlwise
