#pragma once
// The replacement dictionary: the user's pairs in "replacements.md" and the pairs made from
// contacts in "contact_replacements.md", both in the application support folder.
#include "dictation/ReplacementPair.h"
#include "foundation/CodedError.h"

#include <QObject>
#include <QStringList>

#include <exception>
#include <string>

namespace parlwise {

class AnalyticsService;

// The file keeps one pair per line split at the first colon, so these could not be read back.
enum class ReplacementDictionaryErrorCode { sourceContainsColon, containsLineBreak };

class ReplacementDictionaryError : public CodedError<ReplacementDictionaryErrorCode> {
 public:
  explicit ReplacementDictionaryError(Code code);
};

class HintPromptService : public QObject {
  Q_OBJECT
 public:
  explicit HintPromptService(QObject* parent = nullptr);
  HintPromptService(AnalyticsService& analytics, QObject* parent = nullptr);

  const ReplacementPairs& replacements() const { return replacements_; }
  const ReplacementPairs& contactReplacements() const { return contactReplacements_; }
  void setReplacements(const ReplacementPairs& pairs);
  void setContactReplacements(const ReplacementPairs& pairs);

  ReplacementPairs loadReplacements() const;
  ReplacementPairs loadContactReplacements() const;
  void saveReplacements() const;
  void saveContactReplacements() const;

  // Both throw ReplacementDictionaryError for a pair the file could not hold.
  void addReplacement(const QString& source, const QString& target);
  void updateReplacement(const ReplacementPair& existing, const QString& source, const QString& target);
  void removeReplacement(const ReplacementPair& pair);

  QStringList replacementTargets() const;

  static QString replacementsFilePath();
  static QString contactReplacementsFilePath();
  static ReplacementPairs parse(const QByteArray& file, const QString& fileName = {});
  static QByteArray serialize(const QString& header, const ReplacementPairs& pairs);
  // `file` edited to hold `pairs`: every other line kept as it is.
  static QByteArray rewrite(const QByteArray& file, const QString& header, const ReplacementPairs& pairs);

 signals:
  void replacementsChanged();
  void contactReplacementsChanged();

 private:
  class LineReader;

  AnalyticsService& analytics_;
  ReplacementPairs replacements_;
  ReplacementPairs contactReplacements_;
};

}  // namespace parlwise
