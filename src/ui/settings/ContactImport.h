#pragma once
// Contact names for recognition: the name fields of vCard (.vcf) files turned into pairs of a
// spoken form and the written name, and the two name files the dictation reads.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "foundation/Log.h"

#include "dictation/ReplacementPair.h"

PARLWISE_DECLARE_LOG(lcLearningSettings)

namespace parlwise::ui {

// The eight name fields of one card, as read.
struct ContactCard {
  QString familyName, givenName, middleName;
  QString phoneticFamilyName, phoneticGivenName, phoneticMiddleName;
  QString organizationName, nickname;
  QString formattedName;  // FN: only to recognise the user's own card
};

// All cards of one vCard file (versions 2.1, 3.0, 4.0): N, ORG, NICKNAME, FN and the
// X-PHONETIC-* fields, with folded lines, escapes and quoted-printable values undone.
QList<ContactCard> parseVCards(const QByteArray& file);

void extractNamePairs(const ContactCard& card, ReplacementPairs& into);
QSet<QString> extractMeCardNames(const ContactCard& card);

struct ContactsFetched {
  ReplacementPairs pairs;
  QSet<QString> meNames;
};

// Reads the files; the card whose name is `ownName` (the user's full name) is the own card and
// comes first. A file that does not open fails the whole fetch (none). Runs on a worker.
std::optional<ContactsFetched> fetchContacts(const QStringList& files, const QString& ownName);

// The pairs a contact replacement list can hold: trimmed, line breaks inside a name made blanks
// (the list keeps one pair a line), pairs whose spoken form holds the list's ":" separator left
// out, repeats dropped.
ReplacementPairs storablePairs(const ReplacementPairs& pairs);

// The name files: a JSON array of strings; anything unreadable reads as the empty set.
QSet<QString> loadNameSet(const QString& path);
// Atomic; a failure is logged with `failureFormat` ("...: %s").
void saveNameSet(const QSet<QString>& names, const QString& path, const char* failureFormat);

QString contactNamesFilePath();
QString meCardNamesFilePath();
// The user's full name from the account database (GECOS), empty when unknown.
QString accountFullName();

}  // namespace parlwise::ui
