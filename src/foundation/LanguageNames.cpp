/*
 * Looks up the English display name of a language or locale code through ICU. When ICU has no name
 * for the code's language, the code comes back unchanged.
 */
#include "foundation/LanguageNames.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace parlwise {

QString englishLanguageName(const QString& code) {
  const QByteArray tag = code.toUtf8();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag.constData(), status);
  // A tag that forLanguageTag rejects is tried again as an ICU locale ID such as "pt_BR".
  if (U_FAILURE(status)) locale = icu::Locale(tag.constData());
  if (locale.isBogus() || *locale.getLanguage() == '\0') return code;
  // ICU answers a code it has no name for with the code itself.
  icu::UnicodeString languageName;
  locale.getDisplayLanguage(icu::Locale::getEnglish(), languageName);
  // For example, an unknown "xx" comes back from ICU as "xx" itself, equal to the bare language
  // subtag, so the input code is returned.
  if (languageName.isEmpty() || languageName == icu::UnicodeString(locale.getLanguage(), -1, US_INV)) return code;
  icu::UnicodeString name;
  locale.getDisplayName(icu::Locale::getEnglish(), name);
  // Builds the QString directly from ICU's UTF-16 buffer; for example, "en-US" gives "English
  // (United States)".
  return QString(reinterpret_cast<const QChar*>(name.getBuffer()), name.length());
}
}  // namespace parlwise
