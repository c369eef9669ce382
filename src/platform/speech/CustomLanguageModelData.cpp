/*
 * Turns exported training phrases into a prepared custom language model and later uses its phrases
 * on recognised text. prepareCustomLanguageModel reads the exported JSON and checks that it
 * belongs to the calling client. It splits each phrase into recognizer words and keeps only the
 * runs of words found in the locale's pronunciation dictionary. It writes a trigram ARPA model
 * from those runs and a list of the phrases that survived whole, then asks the recognizer to load
 * the model. At recognition time PhraseRewriter reads that list back and replaces matching word
 * runs in a hypothesis with the written phrases.
 */
#include "platform/speech/CustomLanguageModelData.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "foundation/AtomicFile.h"
#include "platform/speech/PlatformSpeechRecognizer.h"
#include "platform/speech/SpeechModelInventory.h"

namespace parlwise {
namespace {

// Every failure here surfaces as CustomLanguageModelError, so callers catch a single type.
void writeWhole(const QString& path, const QByteArray& bytes) {
  try {
    writeFileAtomically(path, bytes);
  } catch (const FileWriteError& e) {
    throw CustomLanguageModelError(e.description().toStdString());
  }
}

QByteArray readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw CustomLanguageModelError("Cannot read " + path.toStdString());
  return file.readAll();
}

// Words of a pronunciation dictionary ("word(2) phones" lines), read once per file.
const std::unordered_set<std::string>& dictionaryWords(const QString& path) {
  // The cache keeps its first reading for the life of the process; references into the std::map
  // stay valid as entries are added.
  static std::mutex mutex;
  static std::map<QString, std::unordered_set<std::string>> cache;
  std::lock_guard guard(mutex);
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  std::unordered_set<std::string> words;
  const QByteArray text = readWhole(path);
  for (const QByteArray& line : text.split('\n')) {
    int end = line.indexOf(' ');
    // Lines with no space, or starting with one, carry no word.
    if (end <= 0) continue;
    QByteArray word = line.left(end);
    // Alternate pronunciations are numbered, so "read(2) R EH D" adds "read"; a word starting with
    // "(" is kept whole.
    if (const int paren = word.indexOf('('); paren > 0) word.truncate(paren);
    words.insert(word.toStdString());
  }
  return cache.emplace(path, std::move(words)).first->second;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string log10Text(double p) {
  char buf[32];
  // ARPA stores log10 probabilities: p = 0.01 gives "-2.000000", and a zero probability is written
  // as -99.
  std::snprintf(buf, sizeof buf, "%.6f", p > 0 ? std::log10(p) : -99.0);
  return buf;
}

}  // namespace

void CustomLanguageModelData::exportTo(const QString& path) const {
  QJsonArray phrases;
  for (const auto& pc : phraseCounts) phrases.append(QJsonObject{{"phrase", pc.phrase}, {"count", pc.count}});
  const QJsonObject root{{"locale", locale}, {"identifier", identifier}, {"version", version}, {"phrases", phrases}};
  writeWhole(path, QJsonDocument(root).toJson(QJsonDocument::Compact));
}

CustomLanguageModelData CustomLanguageModelData::read(const QString& path) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(readWhole(path), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    throw CustomLanguageModelError("Training data is damaged: " + path.toStdString());
  const QJsonObject root = doc.object();
  // Missing or mistyped fields become empty strings and zero counts; only unparsable or non-object
  // JSON throws.
  CustomLanguageModelData data{root["locale"].toString(), root["identifier"].toString(), root["version"].toString(), {}};
  for (const auto& v : root["phrases"].toArray())
    data.phraseCounts.push_back({v.toObject()["phrase"].toString(), v.toObject()["count"].toInt()});
  return data;
}

// Both files sit directly in the configuration's languageModel folder, which
// prepareCustomLanguageModel creates.
QString customModelArpaPath(const SpeechLanguageModelConfiguration& c) { return c.languageModel + "/model.arpa"; }
QString customModelPhrasesPath(const SpeechLanguageModelConfiguration& c) { return c.languageModel + "/phrases.json"; }

// Splits at every character that is not a letter, digit or apostrophe. U+2019 becomes an ASCII
// apostrophe, apostrophes at word edges are dropped and words are lower-cased, so "Don’t
// stop—'Now'" gives "don't", "stop", "now".
std::vector<std::string> recognizerWords(const QString& phrase) {
  std::vector<std::string> words;
  QString current;
  auto flush = [&] {
    while (current.startsWith('\'')) current.remove(0, 1);
    while (current.endsWith('\'')) current.chop(1);
    if (!current.isEmpty()) words.push_back(current.toLower().toStdString());
    current.clear();
  };
  for (const QChar ch : phrase) {
    if (ch.isLetterOrNumber() || ch == '\'' || ch == QChar(0x2019)) {
      current += ch == QChar(0x2019) ? QChar('\'') : ch;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

void prepareCustomLanguageModel(const QString& trainingDataPath, const QString& clientIdentifier,
                                const SpeechLanguageModelConfiguration& configuration) {
  const CustomLanguageModelData data = CustomLanguageModelData::read(trainingDataPath);
  // Data exported for another client identifier is refused.
  if (data.identifier != clientIdentifier)
    throw CustomLanguageModelError("Training data belongs to another client.");
  const auto model = SpeechModelInventory::installedModel(data.locale);
  if (!model) throw CustomLanguageModelError("No speech model is installed for " + data.locale.toStdString());
  // Taken from the installed model's own dictionary, so the n-grams only use words the decoder can
  // pronounce.
  const auto& known = dictionaryWords(model->dictionary);

  // Words the dictionary lacks cannot be recognised; they split a phrase into the runs
  // around them, and only complete phrases keep their written form.
  std::vector<WeightedSentence> sentences;
  std::vector<QString> writtenPhrases;
  for (const auto& pc : data.phraseCounts) {
    // One entry (a pasted page, say) must not make the model slow or large: only its start counts.
    const bool cut = pc.phrase.size() > kMaxPhraseCharacters;
    const auto words = recognizerWords(cut ? pc.phrase.left(kMaxPhraseCharacters) : pc.phrase);
    // A phrase keeps its written form only if it was not cut and every one of its words is known.
    bool complete = !words.empty() && !cut;
    WeightedSentence run{{}, pc.count};
    // Example: "open Zorblat settings" with count 3, where "zorblat" is not in the dictionary,
    // gives the sentences "open" and "settings", each with count 3, and the phrase is not kept as
    // written.
    for (const auto& w : words) {
      if (known.count(w)) {
        run.words.push_back(w);
        continue;
      }
      complete = false;
      if (!run.words.empty()) sentences.push_back(run);
      run.words.clear();
    }
    if (!run.words.empty()) sentences.push_back(run);
    if (complete) writtenPhrases.push_back(pc.phrase);
  }
  // Nothing is written when no sentence survives, so the model folder is not touched.
  if (sentences.empty()) throw CustomLanguageModelError("None of the phrases has words the recognizer knows.");

  if (!QDir().mkpath(configuration.languageModel))
    throw CustomLanguageModelError("Cannot create " + configuration.languageModel.toStdString());
  // The model is written before the phrase list, and the recognizer is asked to load only after
  // both files exist.
  writeWhole(customModelArpaPath(configuration), QByteArray::fromStdString(buildArpaModel(sentences)));
  QJsonArray phrases;
  for (const auto& p : writtenPhrases) phrases.append(p);
  writeWhole(customModelPhrasesPath(configuration), QJsonDocument(phrases).toJson(QJsonDocument::Compact));
  // Builds the search now, so the first recognition naming this model finds it ready.
  PlatformSpeechRecognizer::loadCustomLanguageModel(data.locale, configuration);
}

std::string buildArpaModel(const std::vector<WeightedSentence>& sentences) {
  using Gram = std::vector<std::string>;
  // Subtracted from every seen bigram and trigram count; the mass freed this way reaches lower
  // orders through back-off weights.
  constexpr double kDiscount = 0.5;
  std::map<Gram, double> counts[4];  // by order 1..3
  for (const auto& s : sentences) {
    Gram padded{"<s>"};
    padded.insert(padded.end(), s.words.begin(), s.words.end());
    padded.push_back("</s>");
    // After padding, a run of k words yields k+1 unigrams (including </s>), k+1 bigrams and k
    // trigrams, each weighted by the sentence's count.
    for (size_t n = 1; n <= 3; ++n)
      for (size_t i = 0; i + n <= padded.size(); ++i) {
        Gram g(padded.begin() + long(i), padded.begin() + long(i + n));
        if (n == 1 && g[0] == "<s>") {
          // <s> must be listed as a unigram to act as a history; its probability is 0, written as
          // -99.
          counts[1][g] += 0;  // present as a history, never predicted
          continue;
        }
        counts[n][g] += s.count;
      }
  }
  // Probabilities: unigrams by relative frequency, higher orders discounted.
  std::map<Gram, double> prob[4];
  double total = 0;
  for (const auto& [g, c] : counts[1]) total += c;
  // total leaves out <s>, whose count stays 0.
  for (const auto& [g, c] : counts[1]) prob[1][g] = g[0] == "<s>" ? 0.0 : c / total;
  for (size_t n = 2; n <= 3; ++n) {
    std::map<Gram, double> historyTotal;
    for (const auto& [g, c] : counts[n]) historyTotal[Gram(g.begin(), g.end() - 1)] += c;
    // Example: after "open", counts of 3 for "settings" and 1 for "files" give a history total of
    // 4, so P(settings|open) = 2.5/4 = 0.625 and P(files|open) = 0.125, leaving 0.25 for back-off.
    for (const auto& [g, c] : counts[n]) prob[n][g] = (c - kDiscount) / historyTotal[Gram(g.begin(), g.end() - 1)];
  }
  // Back-off probability of the last word of `g` under the model up to order g.size().
  std::map<Gram, double> bow[4];
  // A seen gram gives its own probability; an unseen one gives its history's weight (1 when there
  // is none) times the probability without its first word; an unseen unigram gives 0.
  std::function<double(const Gram&)> backedOff = [&](const Gram& g) -> double {
    const size_t n = g.size();
    if (auto it = prob[n].find(g); it != prob[n].end()) return it->second;
    if (n == 1) return 0.0;
    const Gram history(g.begin(), g.end() - 1);
    const auto b = bow[n - 1].find(history);
    return (b == bow[n - 1].end() ? 1.0 : b->second) * backedOff(Gram(g.begin() + 1, g.end()));
  };
  // Bigrams come first because the trigram pass calls backedOff on bigrams, which needs bow[1].
  for (size_t n = 2; n <= 3; ++n) {
    std::map<Gram, std::pair<double, double>> mass;  // history -> (seen probability, seen lower probability)
    for (const auto& [g, p] : prob[n]) {
      auto& m = mass[Gram(g.begin(), g.end() - 1)];
      m.first += p;
      m.second += backedOff(Gram(g.begin() + 1, g.end()));
    }
    for (const auto& [h, m] : mass) {
      const double left = 1.0 - m.first;
      const double lowerLeft = 1.0 - m.second;
      // Freed mass divided by the lower-order mass not taken by seen words: with P(settings) = 0.3
      // and P(files) = 0.1, bow(open) = 0.25/0.6 ≈ 0.417. When the lower order leaves no mass, the
      // weight drops to 1e-9.
      bow[n - 1][h] = lowerLeft > 1e-9 ? left / lowerLeft : 1e-9;
    }
  }
  std::ostringstream out;
  out << "\\data\\\n";
  // Each section is printed in std::map order, sorted by words.
  for (size_t n = 1; n <= 3; ++n) out << "ngram " << n << "=" << prob[n].size() << "\n";
  for (size_t n = 1; n <= 3; ++n) {
    out << "\n\\" << n << "-grams:\n";
    for (const auto& [g, p] : prob[n]) {
      out << log10Text(p) << ' ' << joinWords(g);
      // Only grams that occur as histories have a weight, and trigrams never take one.
      if (n < 3) {
        const auto b = bow[n].find(g);
        if (b != bow[n].end()) out << ' ' << log10Text(b->second);
      }
      out << '\n';
    }
  }
  out << "\n\\end\\\n";
  return out.str();
}

PhraseRewriter::PhraseRewriter(const std::vector<QString>& phrases) {
  for (const auto& p : phrases) {
    auto words = recognizerWords(p);
    // Phrases without any words are dropped because they could never match.
    if (!words.empty()) phrases_.emplace_back(std::move(words), p.toStdString());
  }
  // Longest first, so "new york city" wins over "new york" at the same place; the stable sort
  // keeps file order among equal lengths.
  std::stable_sort(phrases_.begin(), phrases_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

PhraseRewriter PhraseRewriter::load(const QString& phrasesPath) {
  QFile file(phrasesPath);
  // A missing file gives an empty rewriter, and unparsable JSON gives no phrases; in both cases
  // rewrite only re-spaces the text.
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<QString> phrases;
  for (const auto& v : QJsonDocument::fromJson(file.readAll()).array()) phrases.push_back(v.toString());
  return PhraseRewriter(phrases);
}

std::string PhraseRewriter::rewrite(const std::string& hypothesis) const {
  std::vector<std::string> words;
  std::istringstream in(hypothesis);
  // Words are split on whitespace and compared exactly, so a phrase matches only where the
  // hypothesis spells its words as recognizerWords does.
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size();) {
    bool matched = false;
    // Greedy from the left: the first matching phrase, and so the longest, is taken and scanning
    // resumes after it. Phrases "New York" and "New York City" turn "i love new york city" into "i
    // love New York City".
    for (const auto& [phraseWords, written] : phrases_) {
      if (i + phraseWords.size() > words.size()) continue;
      if (std::equal(phraseWords.begin(), phraseWords.end(), words.begin() + long(i))) {
        out.push_back(written);
        i += phraseWords.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(words[i++]);
  }
  // Output words are joined by single spaces whatever spacing the hypothesis had.
  return joinWords(out);
}

}  // namespace parlwise
