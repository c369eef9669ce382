/*
 * Converts style contexts to and from their case-name strings through one shared table, so both
 * directions stay in step.
 */
#include "foundation/AppStyleContext.h"

#include <array>

namespace parlwise {
namespace {
constexpr std::array<std::pair<AppStyleContext, const char*>, 4> kNames = {{
    {AppStyleContext::casualShort, "casualShort"},
    {AppStyleContext::formalEmail, "formalEmail"},
    {AppStyleContext::conciseCodeChat, "conciseCodeChat"},
    {AppStyleContext::neutral, "neutral"},
}};
}  // namespace

QString rawValue(AppStyleContext context) {
  for (const auto& [c, name] : kNames) {
    if (c == context) return QString::fromLatin1(name);
  }
  // Reached only for a value outside the table, which maps to the neutral name.
  return QStringLiteral("neutral");
}

std::optional<AppStyleContext> appStyleContextFromRawValue(const QString& raw) {
  for (const auto& [c, name] : kNames) {
    if (raw == QLatin1String(name)) return c;
  }
  return std::nullopt;
}

}  // namespace parlwise
