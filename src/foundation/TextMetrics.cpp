/*
 * Counts and cuts text by extended grapheme clusters with an ICU character break iterator, one per
 * thread and made lazily. When the iterator cannot be made, both functions fall back to UTF-16
 * code units.
 */
#include "foundation/TextMetrics.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace parlwise {

namespace {

// A break iterator is costly to create and not shareable between threads.
icu::BreakIterator* characterIterator() {
  // The status is checked once, so an iterator that fails to build stays null for this thread, and
  // callers take the code-unit path.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return iterator.get();
}

}  // namespace

qsizetype characterCount(const QString& text) {
  if (text.isEmpty()) return 0;
  icu::BreakIterator* iterator = characterIterator();
  if (!iterator) return text.size();
  // The UnicodeString is a read-only alias of the QString's buffer, not a copy, so `text` must
  // outlive the iteration.
  const icu::UnicodeString alias(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
  iterator->setText(alias);
  qsizetype count = 0;
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) ++count;
  return count;
}

QString leadingCharacters(const QString& text, qsizetype count) {
  if (count <= 0) return {};
  icu::BreakIterator* iterator = characterIterator();
  if (!iterator) return text.left(count);
  const icu::UnicodeString alias(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
  iterator->setText(alias);
  qsizetype seen = 0;
  // Each next() gives the end offset of one cluster. At the count-th cluster that offset is the
  // number of code units to keep: "e" plus a combining accent counts as one and keeps two.
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next())
    if (++seen == count) return text.left(end);
  return text;
}

}  // namespace parlwise
