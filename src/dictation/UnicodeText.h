#pragma once
// Small Unicode helpers shared by the text steps: ICU regular expressions over QString,
// user-perceived characters (grapheme clusters) and the trimming rules the text steps use.
#include <QString>
#include <QStringList>

namespace parlwise::text {

// Replaces every match of an ICU `pattern` by `replacement` ("$1" refers to a group).
// Compiled patterns are cached per thread.
QString regexReplaceAll(const QString& input, const QString& pattern, const QString& replacement,
                        bool caseInsensitive = false);

// A literal as a regular expression.
QString escapedPattern(const QString& literal);

// The text cut into user-perceived characters.
QStringList graphemes(const QString& text);

// The first Unicode scalar of a character (0 for an empty string).
char32_t firstScalar(const QString& character);

// White space and line ends removed from both ends.
QString trimWhitespace(const QString& text);
// Only line-end characters removed from both ends.
QString trimNewlines(const QString& text);
// Only spaces and tabs removed from both ends.
QString trimSpacesAndTabs(const QString& text);

// Line feed, carriage return and the other Unicode line separators.
bool isLineEnd(char32_t c);
bool containsLineEnd(const QString& text);

bool isIdeograph(char32_t c);
bool isKatakana(char32_t c);
bool containsIdeographs(const QString& text);

}  // namespace parlwise::text
