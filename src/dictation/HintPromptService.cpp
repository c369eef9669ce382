#include "dictation/HintPromptService.h"

#include "dictation/AtomicFile.h"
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
  lines.append(s.mid(start));
  return lines;
}

ReplacementPairs load(const QString& path) {
  QFile file(path);
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcDictionary).noquote() << "Could not read" << QFileInfo(path).fileName() << ":"
                                      << log::redact(file.errorString());
    return {};
  }
  return HintPromptService::parse(file.readAll(), QFileInfo(path).fileName());
}

void save(const QString& path, const QString& header, const ReplacementPairs& pairs) {
  QDir().mkpath(QFileInfo(path).path());
  const QString error = writeFileAtomically(path, HintPromptService::serialize(header, pairs));
  if (!error.isEmpty()) {
    qCWarning(lcDictionary).noquote() << "Could not write" << QFileInfo(path).fileName() << ":" << log::redact(error);
  }
}

void validate(const QString& source, const QString& target) {
  if (text::containsLineEnd(source) || text::containsLineEnd(target)) {
    throw ReplacementDictionaryError(ReplacementDictionaryError::Code::containsLineBreak);
  }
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
  return {};
}

}  // namespace

ReplacementDictionaryError::ReplacementDictionaryError(Code code) : CodedError(code, describe(code)) {}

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

ReplacementPairs HintPromptService::parse(const QByteArray& file, const QString& fileName) {
  ReplacementPairs pairs;
  bool headerSeen = false;
  int lineNumber = 0;
  // Lines are decoded one by one so that one damaged line costs only that line.
  for (const QByteArray& rawLine : file.split('\n')) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(rawLine);
    if (decoder.hasError()) {
      ++lineNumber;
      qCWarning(lcDictionary).noquote() << "Skipped an unreadable line" << lineNumber << "of" << fileName;
      continue;
    }
    for (const QString& line : splitLines(decoded)) {
      ++lineNumber;
      if (!headerSeen) {
        if (text::trimSpacesAndTabs(line).startsWith(QStringLiteral("# "))) headerSeen = true;
        continue;
      }
      const QString trimmed = text::trimWhitespace(line);
      if (trimmed.isEmpty()) continue;
      const qsizetype colon = trimmed.indexOf(u':');
      const QString source = colon < 0 ? QString() : text::trimSpacesAndTabs(trimmed.left(colon));
      const QString target = colon < 0 ? QString() : text::trimSpacesAndTabs(trimmed.mid(colon + 1));
      if (source.isEmpty() || target.isEmpty()) {
        qCWarning(lcDictionary).noquote() << "Skipped line" << lineNumber << "of" << fileName << "(no source:target pair)";
        continue;
      }
      pairs.append({source, target});
    }
  }
  return pairs;
}

QByteArray HintPromptService::serialize(const QString& header, const ReplacementPairs& pairs) {
  QStringList lines{header, QString()};
  for (const auto& p : pairs) lines.append(p.source + u':' + p.target);
  lines.append(QString());
  return lines.join(u'\n').toUtf8();
}

ReplacementPairs HintPromptService::loadReplacements() const { return load(replacementsFilePath()); }
ReplacementPairs HintPromptService::loadContactReplacements() const { return load(contactReplacementsFilePath()); }

void HintPromptService::saveReplacements() const { save(replacementsFilePath(), kReplacementsHeader, replacements_); }

void HintPromptService::saveContactReplacements() const {
  save(contactReplacementsFilePath(), kContactReplacementsHeader, contactReplacements_);
}

void HintPromptService::setReplacements(const ReplacementPairs& pairs) {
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
  if (source.isEmpty() || target.isEmpty()) return;
  validate(source, target);
  const ReplacementPair pair{source, target};
  if (replacements_.contains(pair)) return;
  replacements_.append(pair);
  emit replacementsChanged();
  saveReplacements();
  analytics_.logDictionaryEntryAdded(replacements_.size());
}

void HintPromptService::updateReplacement(const ReplacementPair& existing, const QString& rawSource,
                                          const QString& rawTarget) {
  const QString source = text::trimWhitespace(rawSource);
  const QString target = text::trimWhitespace(rawTarget);
  if (source.isEmpty() || target.isEmpty()) return;
  validate(source, target);
  const qsizetype index = replacements_.indexOf(existing);
  if (index >= 0) {
    replacements_[index] = {source, target};
    emit replacementsChanged();
  }
  saveReplacements();
}

void HintPromptService::removeReplacement(const ReplacementPair& pair) {
  replacements_.removeIf([&](const ReplacementPair& p) { return p == pair; });
  emit replacementsChanged();
  saveReplacements();
}

QStringList HintPromptService::replacementTargets() const {
  QStringList targets;
  for (const auto& p : replacements_) targets.append(p.target);
  for (const auto& p : contactReplacements_) targets.append(p.target);
  return targets;
}

}  // namespace parlwise
