/*
 * Splits text into words and attaches a Latin transcription. Japanese goes through a MeCab tagger
 * whose reading column is transliterated; everything else goes through an ICU word break iterator.
 * Both paths share one pair of ICU transliterators, built on first use and guarded by a mutex, and
 * the tagger is likewise a lazily built singleton with its own lock. When MeCab cannot be created,
 * Japanese text falls back to the ICU path.
 */
#include "dictation/WordTokenizer.h"

#include "foundation/Log.h"

#include <QFileInfo>
#include <QLocale>
#include <QStringList>
#include <mecab.h>
#include <unicode/brkiter.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <mutex>

PARLWISE_DEFINE_LOG(lcTokenizer, "PostProcessing")

namespace parlwise {
namespace {

icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}
QString fromIcu(const icu::UnicodeString& s) { return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length()); }

// A transliterator ICU cannot create stays null, and apply then returns the text unchanged.
class Transforms {
 public:
  Transforms() {
    UErrorCode status = U_ZERO_ERROR;
    toLatin_.reset(icu::Transliterator::createInstance("Any-Latin", UTRANS_FORWARD, status));
    status = U_ZERO_ERROR;
    // Decomposes, drops nonspacing marks and recomposes, so "é" becomes "e".
    strip_.reset(icu::Transliterator::createInstance("NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, status));
  }
  QString apply(icu::Transliterator* t, const QString& text) {
    if (!t) return text;
    // One lock covers both transliterators, since each instance is shared across threads.
    std::lock_guard lock(mutex_);
    icu::UnicodeString s = toIcu(text);
    t->transliterate(s);
    return fromIcu(s);
  }
  std::unique_ptr<icu::Transliterator> toLatin_, strip_;

 private:
  std::mutex mutex_;
};

Transforms& transforms() {
  static Transforms t;
  return t;
}

class JapaneseTagger {
 public:
  JapaneseTagger() {
    // The Debian alternative may point at another dictionary; IPAdic's reading column is what we read.
    const QString ipadic = QStringLiteral("/var/lib/mecab/dic/ipadic-utf8");
    // Without that directory the tagger starts with empty arguments and MeCab's default
    // dictionary.
    const std::string args = QFileInfo::exists(ipadic) ? ("-d " + ipadic.toStdString()) : std::string();
    tagger_.reset(MeCab::createTagger(args.c_str()));
    if (!tagger_) qCWarning(lcTokenizer) << "MeCab could not be loaded:" << MeCab::getTaggerError();
  }
  bool available() const { return bool(tagger_); }

  std::vector<Word> words(const QString& text) {
    std::vector<Word> out;
    if (!tagger_) return out;
    const QByteArray utf8 = text.toUtf8();
    std::lock_guard lock(mutex_);
    for (const MeCab::Node* node = tagger_->parseToNode(utf8.constData(), size_t(utf8.size())); node;
         node = node->next) {
      // BOS and EOS nodes carry no surface text and are skipped.
      if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) continue;
      Word w{QString::fromUtf8(node->surface, int(node->length)), std::nullopt};
      const QStringList feature = QString::fromUtf8(node->feature).split(QLatin1Char(','));
      // Words whose first feature field is the symbol part of speech are dropped, so punctuation
      // is not returned.
      if (!feature.isEmpty() && feature.at(0) == u"記号") continue;
      // Field 7 is the reading; "*" marks a word without one, which leaves latinTranscription
      // empty. The reading is first made Latin and then stripped of marks.
      if (feature.size() > 7 && feature.at(7) != u"*") {
        auto& t = transforms();
        w.latinTranscription = t.apply(t.strip_.get(), t.apply(t.toLatin_.get(), feature.at(7)));
      }
      out.push_back(std::move(w));
    }
    return out;
  }

 private:
  std::unique_ptr<MeCab::Tagger> tagger_;
  std::mutex mutex_;
};

JapaneseTagger& japaneseTagger() {
  static JapaneseTagger t;
  return t;
}

bool isLatinOnly(const QString& word) {
  for (QChar c : word) {
    // Non-letters such as digits and punctuation never disqualify a word.
    if (c.isLetter() && c.script() != QChar::Script_Latin) return false;
  }
  return true;
}

std::vector<Word> icuWords(const QString& text) {
  std::vector<Word> out;
  UErrorCode status = U_ZERO_ERROR;
  const std::string localeName = QLocale::system().name().toStdString();
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale(localeName.c_str()), status));
  if (U_FAILURE(status)) return out;
  const icu::UnicodeString s = toIcu(text);
  it->setText(s);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    // Segments with rule status UBRK_WORD_NONE are spaces and punctuation; every other segment
    // becomes a word.
    if (it->getRuleStatus() == UBRK_WORD_NONE) continue;
    Word w{text.mid(start, end - start), std::nullopt};
    if (!isLatinOnly(w.text)) w.latinTranscription = transliterateToLatin(w.text);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

std::vector<Word> tokenizeWords(const QString& text, TokenizerLocale locale) {
  if (locale == TokenizerLocale::Japanese && japaneseTagger().available()) return japaneseTagger().words(text);
  return icuWords(text);
}

static bool isAscii(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

QString transliterateToLatin(const QString& text) {
  // Pure ASCII returns at once, without taking the transforms' lock.
  if (isAscii(text)) return text;
  auto& t = transforms();
  return t.apply(t.toLatin_.get(), text);
}

QString stripDiacritics(const QString& text) {
  if (isAscii(text)) return text;
  auto& t = transforms();
  return t.apply(t.strip_.get(), text);
}

bool japaneseTokenizerAvailable() { return japaneseTagger().available(); }

}  // namespace parlwise
