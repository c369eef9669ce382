/*
 * Corrects dictated names by comparing phonetic keys. Each dictionary pair yields up to two keys
 * from the Latin readings of its target and source, normalised by lowering, dropping spaces and
 * hyphens, and folding voiced kana and romaji syllables to unvoiced ones. correct() orders the
 * candidates longest target first and splits the input once into words carrying their own keys.
 * For each candidate, findMatch joins consecutive words whose readings grow into a key, and that
 * run of original text is replaced by the target in the running text. An earlier, longer target
 * can therefore consume text a shorter one would have matched.
 */
#include "dictation/PhoneticNameCorrector.h"
#include "foundation/TextMetrics.h"

#include "dictation/UnicodeText.h"
#include "dictation/WordTokenizer.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace parlwise::PhoneticNameCorrector {
namespace {

// One token: its text as written, its normalised reading, that reading's character count, and
// whether findMatch may skip it inside a long name.
struct TextSegment {
  QString original;
  QString normalizedReading;
  qsizetype readingLength;
  bool isParticle;
};

// Keys are few (one or two), so a list beats a hash to walk.
struct Candidate {
  QStringList keys;
  QString target;
  qsizetype targetLength;
};

const QSet<QString>& particles() {
  static const QSet<QString> set{QStringLiteral("の"), QStringLiteral("と"), QStringLiteral("や"), QStringLiteral("か")};
  return set;
}

const QHash<QChar, QChar>& voicedKana() {
  static const QHash<QChar, QChar> table = [] {
    QHash<QChar, QChar> t;
    // Both strings hold 25 kana paired by position, so their lengths and order must stay aligned;
    // for example が maps to か, and the katakana copy maps ガ to カ.
    const QString voiced = QStringLiteral("がぎぐげござじずぜぞだぢづでどばびぶべぼぱぴぷぺぽ");
    const QString plain = QStringLiteral("かきくけこさしすせそたちつてとはひふへほはひふへほ");
    for (qsizetype i = 0; i < voiced.size(); ++i) {
      t.insert(voiced.at(i), plain.at(i));
      // The katakana block mirrors hiragana 0x60 code points higher.
      t.insert(QChar(char16_t(voiced.at(i).unicode() + 0x60)), QChar(char16_t(plain.at(i).unicode() + 0x60)));
    }
    return t;
  }();
  return table;
}

// Rules apply in array order to the whole string. For example, "sa-to gi" becomes "satogi" after
// spaces and hyphens are removed, then "satoki".
const std::array<std::pair<const char*, const char*>, 25> kRomaji = {{
    {"ji", "shi"}, {"zu", "su"}, {"du", "tsu"}, {"dzu", "tsu"}, {"ga", "ka"}, {"gi", "ki"}, {"gu", "ku"},
    {"ge", "ke"},  {"go", "ko"}, {"za", "sa"},  {"ze", "se"},   {"zo", "so"}, {"da", "ta"}, {"de", "te"},
    {"do", "to"},  {"ba", "ha"}, {"bi", "hi"},  {"bu", "fu"},   {"be", "he"}, {"bo", "ho"}, {"pa", "ha"},
    {"pi", "hi"},  {"pu", "fu"}, {"pe", "he"},  {"po", "ho"},
}};

std::vector<TextSegment> segments(const QString& text) {
  // Text with ideographs is tokenised with Japanese rules so that words carry Latin
  // transcriptions.
  const auto locale = text::containsIdeographs(text) ? TokenizerLocale::Japanese : TokenizerLocale::Current;
  std::vector<TextSegment> out;
  for (const Word& w : tokenizeWords(text, locale)) {
    QString reading = normalizeReading(w.latinTranscription.value_or(w.text));
    const qsizetype length = characterCount(reading);
    out.push_back({w.text, std::move(reading), length, particles().contains(w.text)});
  }
  return out;
}

bool someKeyStartsWith(const QStringList& keys, const QString& run) {
  return std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return k.startsWith(run); });
}

std::optional<QString> findMatch(const Candidate& c, const std::vector<TextSegment>& words, const QString& current) {
  if (words.empty()) return std::nullopt;
  qsizetype longestKey = 0;
  for (const QString& k : c.keys) longestKey = std::max(longestKey, characterCount(k));
  // A run may grow to the longest key plus two characters; a key of 11 characters allows runs up
  // to 13.
  const qsizetype limit = longestKey + 2;
  const bool skipParticles = c.targetLength >= 4;
  for (size_t j = 0; j < words.size(); ++j) {
    // A run can only start at a word whose reading begins some key.
    if (!someKeyStartsWith(c.keys, words[j].normalizedReading)) continue;
    // A run spans at most 12 words.
    const size_t end = std::min(words.size(), j + 12);
    QString readingRun;
    qsizetype readingLength = 0;
    int particleCount = 0;
    for (size_t k = j; k < end; ++k) {
      const TextSegment& w = words[k];
      // Particles are skipped only once the run has begun, and a third one ends the run. They
      // still appear in textRun, because it joins every original word from j to k.
      if (skipParticles && !readingRun.isEmpty() && w.isParticle) {
        if (++particleCount > 2) break;
        continue;
      }
      readingRun += w.normalizedReading;
      readingLength += w.readingLength;
      if (c.keys.contains(readingRun)) {
        QString textRun;
        for (size_t i = j; i <= k; ++i) textRun += words[i].original;
        // The original words are joined without separators, and the run counts only if that joined
        // text still occurs in the current text after earlier replacements.
        if (current.contains(textRun)) return textRun;
      }
      // Readings only grow, so a run no key begins with can never match.
      if (readingLength > limit || !someKeyStartsWith(c.keys, readingRun)) break;
    }
  }
  return std::nullopt;
}

// The keys of a dictionary pair; dictionaries change seldom, so they are kept.
QStringList pairKeys(const ReplacementPair& pair) {
  // This is a per-thread cache keyed by source, NUL and target, emptied wholesale once it passes
  // 20000 entries.
  thread_local QHash<QString, QStringList> cache;
  const QString cacheKey = pair.source + QChar(0) + pair.target;
  if (auto it = cache.constFind(cacheKey); it != cache.cend()) return *it;
  QStringList keys;
  const QString r = latinReading(pair.target);
  // A target whose Latin reading equals itself yields no key; the source may still give one.
  if (r != pair.target) {
    const QString key = normalizeReading(r);
    if (!key.isEmpty()) keys.append(key);
  }
  if (!pair.source.isEmpty() && pair.source != pair.target) {
    const QString key = normalizeReading(latinReading(pair.source));
    if (!key.isEmpty() && !keys.contains(key)) keys.append(key);
  }
  if (cache.size() > 20000) cache.clear();
  cache.insert(cacheKey, keys);
  return keys;
}

}  // namespace

QString latinReading(const QString& text) {
  if (text::containsIdeographs(text)) {
    const std::vector<Word> words = tokenizeWords(text, TokenizerLocale::Japanese);
    // If tokenising yields no words, the text comes back as given, with diacritics kept.
    if (words.empty()) return text;
    QString joined;
    for (const Word& w : words) joined += w.latinTranscription.value_or(w.text);
    return stripDiacritics(joined);
  }
  return stripDiacritics(transliterateToLatin(text));
}

QString normalizeReading(const QString& reading) {
  QString s = reading.toLower();
  s.remove(QChar(u' '));
  s.remove(QChar(u'-'));
  const auto& voiced = voicedKana();
  for (QChar& c : s) c = voiced.value(c, c);
  for (const auto& [from, to] : kRomaji) s.replace(QLatin1String(from), QLatin1String(to));
  return s;
}

QString correct(const QString& input, const ReplacementPairs& names) {
  if (names.isEmpty()) return input;
  std::vector<Candidate> candidates;
  for (const ReplacementPair& pair : names) {
    const qsizetype targetLength = characterCount(pair.target);
    // Targets shorter than two characters, and pairs without keys, are never candidates.
    if (targetLength < 2) continue;
    QStringList keys = pairKeys(pair);
    if (!keys.isEmpty()) candidates.push_back({std::move(keys), pair.target, targetLength});
  }
  if (candidates.empty()) return input;
  // The sort is stable, so targets of equal length keep their dictionary order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.targetLength > b.targetLength; });

  const std::vector<TextSegment> words = segments(input);
  QString current = input;
  for (const Candidate& c : candidates) {
    const auto match = findMatch(c, words, current);
    // Every occurrence of the run is replaced, unless the run already equals the target.
    if (match && *match != c.target) current.replace(*match, c.target);
  }
  return current;
}

}  // namespace parlwise::PhoneticNameCorrector
