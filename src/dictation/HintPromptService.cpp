/*
 * Keeps two replacement dictionaries, general and contact, in memory and in two files. Each file
 * holds a "# " header, a blank line, then one source:target pair per line. Both are loaded when
 * the service is built. parse reads a file line by line through LineReader, skipping everything
 * before the first "# " line and any damaged line. rewrite writes changes back around the user's
 * own lines instead of rebuilding the file. The add, update and remove methods validate their
 * input, change the general list, emit replacementsChanged and save; the set methods only replace
 * a list and signal a change.
 */
#include "dictation/HintPromptService.h"

#include "foundation/AtomicFile.h"
#include "dictation/UnicodeText.h"
#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

PARLWISE_DEFINE_LOG(lcDictionary, "Dictionary")

namespace parlwise {
namespace {

const QString kReplacementsHeader = QStringLiteral("# Replacements");
const QString kContactReplacementsHeader = QStringLiteral("# Contact Replacements");

// Splits at every line-end character; CR LF gives an empty line between the two.
QStringList splitLines(const QString& s) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (text::isLineEnd(s.at(i).unicode())) {
      lines.append(s.mid(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last line end is always added, so "" gives one empty line and "a\n" gives
  // "a" and "".
  lines.append(s.mid(start));
  return lines;
}

ReplacementPairs load(const QString& path) {
  QFile file(path);
  // A file that was never created means an empty dictionary, with no warning.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcDictionary).noquote() << "Could not read" << QFileInfo(path).fileName() << ":"
                                      << log::redact(file.errorString());
    return {};
  }
  return HintPromptService::parse(file.readAll(), QFileInfo(path).fileName());
}

// Lines the dictionary does not understand (notes, other encodings, other line ends) are the
// user's: the file is edited around them, never rebuilt.
void save(const QString& path, const QString& header, const ReplacementPairs& pairs) {
  QDir().mkpath(QFileInfo(path).path());
  QFile current(path);
  QByteArray existing;
  if (current.exists()) {
    // If the existing file cannot be read, nothing is written, because rewriting from empty would
    // drop the user's own lines.
    if (!current.open(QIODevice::ReadOnly)) {
      qCCritical(lcDictionary).noquote() << "Could not read" << QFileInfo(path).fileName() << "before writing it:"
                                         << log::redact(current.errorString());
      return;
    }
    existing = current.readAll();
  }
  try {
    // rewrite keeps the old bytes wherever pairs are unchanged; an empty or new file gets
    // serialize's layout.
    writeFileAtomically(path, HintPromptService::rewrite(existing, header, pairs));
  } catch (const FileWriteError& e) {
    qCCritical(lcDictionary).noquote() << "Could not write" << QFileInfo(path).fileName() << ":"
                                       << log::redact(e.description());
  }
}

void validate(const QString& source, const QString& target) {
  // A line end would turn one pair into two file lines when the file is read back.
  if (text::containsLineEnd(source) || text::containsLineEnd(target)) {
    throw ReplacementDictionaryError(ReplacementDictionaryError::Code::containsLineBreak);
  }
  // The parser splits at the first colon, so a source "a:b" with target "c" would read back as
  // source "a" and target "b:c"; colons in the target are fine for the same reason.
  if (source.contains(u':')) throw ReplacementDictionaryError(ReplacementDictionaryError::Code::sourceContainsColon);
}

}  // namespace

namespace {

QString describe(ReplacementDictionaryError::Code code) {
  switch (code) {
    case ReplacementDictionaryError::Code::sourceContainsColon:
      return QStringLiteral("The text to replace can't contain a colon (\":\").");
    case ReplacementDictionaryError::Code::containsLineBreak:
      return QStringLiteral("Replacement texts must fit on one line.");
  }
  // Only reached by a code outside the two listed ones, which gets an empty message.
  return {};
}

}  // namespace

ReplacementDictionaryError::ReplacementDictionaryError(Code code) : CodedError(code, describe(code)) {}

// Uses the shared analytics service; the constructor reads both dictionaries from disk.
HintPromptService::HintPromptService(QObject* parent) : HintPromptService(AnalyticsService::shared(), parent) {}

HintPromptService::HintPromptService(AnalyticsService& analytics, QObject* parent)
    : QObject(parent), analytics_(analytics) {
  replacements_ = loadReplacements();
  contactReplacements_ = loadContactReplacements();
}

QString HintPromptService::replacementsFilePath() {
  return paths::applicationSupport() + QStringLiteral("/replacements.md");
}

QString HintPromptService::contactReplacementsFilePath() {
  return paths::applicationSupport() + QStringLiteral("/contact_replacements.md");
}

// Reads the file line by line (split at LF); the pairs of a line, none for the header, a note
// or a damaged line. A line may hold several pairs when it has other line-end characters.
class HintPromptService::LineReader {
 public:
  explicit LineReader(QString fileName) : fileName_(std::move(fileName)) {}
  bool headerSeen() const { return headerSeen_; }

  ReplacementPairs read(const QByteArray& rawLine) {
    ReplacementPairs pairs;
    // Lines are decoded one by one so that one damaged line costs only that line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(rawLine);
    // A line that fails to decode counts as one line and yields no pairs.
    if (decoder.hasError()) {
      ++lineNumber_;
      qCWarning(lcDictionary).noquote() << "Skipped an unreadable line" << lineNumber_ << "of" << fileName_;
      return pairs;
    }
    for (const QString& line : splitLines(decoded)) {
      ++lineNumber_;
      // Everything up to and including the first line that starts with "# " is skipped, whatever
      // its title, so a file without such a line yields no pairs.
      if (!headerSeen_) {
        if (text::trimSpacesAndTabs(line).startsWith(QStringLiteral("# "))) headerSeen_ = true;
        continue;
      }
      const QString trimmed = text::trimWhitespace(line);
      if (trimmed.isEmpty()) continue;
      // Only the first colon splits: "  foo : bar:baz " gives source "foo" and target "bar:baz".
      const qsizetype colon = trimmed.indexOf(u':');
      const QString source = colon < 0 ? QString() : text::trimSpacesAndTabs(trimmed.left(colon));
      const QString target = colon < 0 ? QString() : text::trimSpacesAndTabs(trimmed.mid(colon + 1));
      // A line without a colon, or with either side empty such as ":x", is skipped with a warning.
      if (source.isEmpty() || target.isEmpty()) {
        qCWarning(lcDictionary).noquote() << "Skipped line" << lineNumber_ << "of" << fileName_
                                          << "(no source:target pair)";
        continue;
      }
      pairs.append({source, target});
    }
    return pairs;
  }

 private:
  QString fileName_;
  bool headerSeen_ = false;
  int lineNumber_ = 0;
};

ReplacementPairs HintPromptService::parse(const QByteArray& file, const QString& fileName) {
  ReplacementPairs pairs;
  LineReader reader(fileName);
  // Splitting at LF leaves any CR at the end of the line, and splitLines then treats that CR as a
  // line end of its own.
  for (const QByteArray& rawLine : file.split('\n')) pairs += reader.read(rawLine);
  return pairs;
}

// Walks the old lines with a LineReader. Lines without pairs (the header, notes, blanks, damaged
// lines) are copied unchanged. The pairs on a line are searched as a consecutive run in pairs,
// starting from next. Example: old lines foo:bar and baz:qux with pairs [foo:bar, new:one,
// baz:qux]. foo:bar matches at 0 and baz:qux is found at 2, so new:one is written just ahead of
// it.
QByteArray HintPromptService::rewrite(const QByteArray& file, const QString& header, const ReplacementPairs& pairs) {
  if (file.isEmpty()) return serialize(header, pairs);
  const QList<QByteArray> lines = file.split('\n');
  // The first line's ending decides whether every newly written line ends with CR LF or LF.
  const QByteArray lineEnd = lines.first().endsWith('\r') ? "\r\n" : "\n";
  QByteArray out;
  auto writeNew = [&](qsizetype from, qsizetype to) {
    for (qsizetype k = from; k < to; ++k) out += (pairs[k].source + u':' + pairs[k].target).toUtf8() + lineEnd;
  };
  LineReader reader{QString()};
  qsizetype next = 0;  // the first pair not yet in `out`
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QByteArray& raw = lines[i];
    const ReplacementPairs here = reader.read(raw);
    if (!here.isEmpty()) {
      // A line whose pairs are still wanted stays byte for byte; pairs added or edited before
      // it are written just ahead of it, and a line of removed or edited pairs goes.
      qsizetype at = next;
      while (at + here.size() <= pairs.size() && pairs.mid(at, here.size()) != here) ++at;
      // No run matches from next onward, so this line's pairs were removed or edited and the line
      // is dropped; with pairs [baz:qux], the line foo:bar is never found.
      if (at + here.size() > pairs.size()) continue;
      writeNew(next, at);
      next = at + here.size();
    }
    out += raw;
    // Puts back the LF that split removed; a CR stays inside raw, and the last piece gets no LF,
    // so a file without a final line end keeps that.
    if (i + 1 < lines.size()) out += '\n';
  }
  if (next < pairs.size()) {
    // Leftover pairs go at the end, after a line end if the file lacked a final one.
    if (!out.isEmpty() && !out.endsWith('\n')) out += lineEnd;
    // A file with no "# " line gets the header first, because otherwise the reader would skip
    // every appended pair when the file is loaded again.
    if (!reader.headerSeen()) out += header.toUtf8() + lineEnd + lineEnd;
    writeNew(next, pairs.size());
  }
  return out;
}

QByteArray HintPromptService::serialize(const QString& header, const ReplacementPairs& pairs) {
  QStringList lines{header, QString()};
  for (const auto& p : pairs) lines.append(p.source + u':' + p.target);
  lines.append(QString());
  // The closing empty entry makes the joined text end with a line end: a header and one pair a:b
  // give the header, a blank line, "a:b" and a final LF.
  return lines.join(u'\n').toUtf8();
}

ReplacementPairs HintPromptService::loadReplacements() const { return load(replacementsFilePath()); }
ReplacementPairs HintPromptService::loadContactReplacements() const { return load(contactReplacementsFilePath()); }

void HintPromptService::saveReplacements() const { save(replacementsFilePath(), kReplacementsHeader, replacements_); }

void HintPromptService::saveContactReplacements() const {
  save(contactReplacementsFilePath(), kContactReplacementsHeader, contactReplacements_);
}

void HintPromptService::setReplacements(const ReplacementPairs& pairs) {
  // Assigns even when the lists are equal but signals only a change; neither set method writes the
  // file.
  const bool changed = pairs != replacements_;
  replacements_ = pairs;
  if (changed) emit replacementsChanged();
}

void HintPromptService::setContactReplacements(const ReplacementPairs& pairs) {
  const bool changed = pairs != contactReplacements_;
  contactReplacements_ = pairs;
  if (changed) emit contactReplacementsChanged();
}

void HintPromptService::addReplacement(const QString& rawSource, const QString& rawTarget) {
  const QString source = text::trimWhitespace(rawSource);
  const QString target = text::trimWhitespace(rawTarget);
  // Empty input is ignored silently, while a colon in the source or a line end throws before
  // anything changes.
  if (source.isEmpty() || target.isEmpty()) return;
  validate(source, target);
  const ReplacementPair pair{source, target};
  // An exact duplicate is not added again and causes no signal, save or log.
  if (replacements_.contains(pair)) return;
  replacements_.append(pair);
  emit replacementsChanged();
  saveReplacements();
  // Logged with the count after adding.
  analytics_.logDictionaryEntryAdded(replacements_.size());
}

void HintPromptService::updateReplacement(const ReplacementPair& existing, const QString& rawSource,
                                          const QString& rawTarget) {
  const QString source = text::trimWhitespace(rawSource);
  const QString target = text::trimWhitespace(rawTarget);
  if (source.isEmpty() || target.isEmpty()) return;
  validate(source, target);
  const qsizetype index = replacements_.indexOf(existing);
  // When the existing pair is not found, nothing changes and no signal is emitted, but the file is
  // still rewritten from the current list.
  if (index >= 0) {
    replacements_[index] = {source, target};
    emit replacementsChanged();
  }
  saveReplacements();
}

void HintPromptService::removeReplacement(const ReplacementPair& pair) {
  // Every equal entry is removed; the signal and the save happen even when none matched.
  replacements_.removeIf([&](const ReplacementPair& p) { return p == pair; });
  emit replacementsChanged();
  saveReplacements();
}

QStringList HintPromptService::replacementTargets() const {
  QStringList targets;
  // General targets come first, then contact targets; duplicates stay.
  for (const auto& p : replacements_) targets.append(p.target);
  for (const auto& p : contactReplacements_) targets.append(p.target);
  return targets;
}

}  // namespace parlwise
