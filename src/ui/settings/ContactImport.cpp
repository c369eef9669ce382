/*
 * Turns vCard text into ContactCard values and those into recognition pairs. unfoldedLines rejoins
 * continued lines. parseVCards then fills the current card property by property, undoing
 * quoted-printable and backslash escapes. extractNamePairs maps phonetic readings to written
 * names, and maps names that have no reading to themselves. fetchContacts reads every file, finds
 * the user's own card and puts its pairs first. storablePairs cleans and deduplicates pairs, and
 * the name sets are kept as JSON arrays under the application-support folder.
 */
#include "ui/settings/ContactImport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <pwd.h>
#include <unistd.h>

#include "dictation/UnicodeText.h"
#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

PARLWISE_DEFINE_LOG(lcLearningSettings, "LearningSettings")

namespace parlwise::ui {

namespace {

// Lines with their folded continuations joined (a leading blank or tab continues the line; a
// quoted-printable value ending in "=" continues on the next line).
QList<QByteArray> unfoldedLines(const QByteArray& file) {
  QList<QByteArray> out;
  for (QByteArray line : file.split('\n')) {
    // Strips the carriage return of CRLF files.
    if (line.endsWith('\r')) line.chop(1);
    // Only the first blank is dropped: "NOTE:ab" then " cd" gives "NOTE:abcd".
    if (!out.isEmpty() && (line.startsWith(' ') || line.startsWith('\t'))) {
      out.last() += line.mid(1);
    } else if (!out.isEmpty() && out.last().endsWith('=') && out.last().toUpper().contains("QUOTED-PRINTABLE")) {
      out.last().chop(1);
      out.last() += line;
    } else {
      out.append(line);
    }
  }
  return out;
}

QByteArray decodeQuotedPrintable(const QByteArray& in) {
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    // "=" needs two more characters after it. "=41" becomes the byte 'A', while "=" at the end or
    // before a non-hex pair is copied literally.
    if (in[i] == '=' && i + 2 < in.size()) {
      bool ok = false;
      const int byte = in.mid(i + 1, 2).toInt(&ok, 16);
      if (ok) {
        out += char(byte);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// A structured value's components, split at unescaped ";" and unescaped.
QStringList components(const QString& value) {
  // Starts with one empty component, so an empty value still has a first part.
  QStringList out{QString()};
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c == u'\\' && i + 1 < value.size()) {
      const QChar n = value[++i];
      // "\n" or "\N" becomes a line break, and any other escaped character stands for itself. For
      // example, "\;" keeps a semicolon inside a component.
      out.last() += (n == u'n' || n == u'N') ? QChar(u'\n') : n;
    } else if (c == u';') {
      out.append(QString());
    } else {
      out.last() += c;
    }
  }
  return out;
}

// The field is trimmed of blanks and tabs, then NFC normalised, so composed and decomposed
// spellings compare equal.
QString trimmedField(const QString& s) { return text::trimSpacesAndTabs(s).normalized(QString::NormalizationForm_C); }

// The parts are joined with no separator, in the order given. Callers pass family, middle, given,
// so "Lee", "", "Ann" gives "LeeAnn".
QString fullName(const QString& a, const QString& b, const QString& c) {
  QString out;
  for (const QString* part : {&a, &b, &c})
    if (!part->isEmpty()) out += *part;
  return out;
}

// Each field is trimmed once per card: family, given, middle, their phonetic forms, organisation
// and nickname.
struct Trimmed {
  QString f, g, m, pf, pg, pm, o, n;
  explicit Trimmed(const ContactCard& c)
      : f(trimmedField(c.familyName)), g(trimmedField(c.givenName)), m(trimmedField(c.middleName)),
        pf(trimmedField(c.phoneticFamilyName)), pg(trimmedField(c.phoneticGivenName)),
        pm(trimmedField(c.phoneticMiddleName)), o(trimmedField(c.organizationName)), n(trimmedField(c.nickname)) {}
};

}  // namespace

QList<ContactCard> parseVCards(const QByteArray& file) {
  QList<ContactCard> cards;
  bool inCard = false;
  for (const QByteArray& raw : unfoldedLines(file)) {
    const qsizetype colon = raw.indexOf(':');
    // Lines without ":" carry no property and are skipped.
    if (colon < 0) continue;
    QList<QByteArray> nameAndParams = raw.left(colon).split(';');
    QByteArray name = nameAndParams.takeFirst().trimmed().toUpper();
    // Grouped properties ("item1.X-PHONETIC-LAST-NAME") count as their bare name.
    if (const qsizetype dot = name.lastIndexOf('.'); dot >= 0) name = name.mid(dot + 1);
    QByteArray rawValue = raw.mid(colon + 1);
    // A BEGIN:VCARD always appends a new card, even before the previous card's END.
    if (name == "BEGIN" && rawValue.trimmed().toUpper() == "VCARD") {
      cards.append(ContactCard{});
      inCard = true;
      continue;
    }
    if (name == "END") {
      inCard = false;
      continue;
    }
    // Properties outside a card are ignored, and so cards.last() below always exists.
    if (!inCard) continue;
    for (const QByteArray& p : nameAndParams)
      if (p.trimmed().toUpper() == "ENCODING=QUOTED-PRINTABLE" || p.trimmed().toUpper() == "QUOTED-PRINTABLE")
        rawValue = decodeQuotedPrintable(rawValue);
    const QStringList parts = components(QString::fromUtf8(rawValue));
    ContactCard& card = cards.last();
    if (name == "N") {
      // N is family;given;middle, and missing parts read as empty.
      card.familyName = parts.value(0);
      card.givenName = parts.value(1);
      card.middleName = parts.value(2);
    } else if (name == "ORG") {
      card.organizationName = parts.value(0);
    } else if (name == "NICKNAME") {
      // Several nicknames are a comma list; the first is the one people use.
      card.nickname = parts.value(0).section(u',', 0, 0);
    } else if (name == "FN") {
      // Single-valued fields rejoin their parts with ";", so a semicolon in the name is kept.
      card.formattedName = parts.join(u';');
    } else if (name == "X-PHONETIC-LAST-NAME") {
      card.phoneticFamilyName = parts.join(u';');
    } else if (name == "X-PHONETIC-FIRST-NAME") {
      card.phoneticGivenName = parts.join(u';');
    } else if (name == "X-PHONETIC-MIDDLE-NAME") {
      card.phoneticMiddleName = parts.join(u';');
    }
  }
  return cards;
}

void extractNamePairs(const ContactCard& card, ReplacementPairs& into) {
  const Trimmed t(card);
  const QString full = fullName(t.f, t.m, t.g);
  const QString phoneticFull = fullName(t.pf, t.pm, t.pg);
  auto add = [&](const QString& source, const QString& target) { into.append({source, target}); };
  // Each pair is a phonetic reading mapped to the written name it differs from: pf "Win" and f
  // "Nguyen" gives (Win, Nguyen).
  if (!t.pf.isEmpty() && !t.f.isEmpty() && t.pf != t.f) add(t.pf, t.f);
  if (!t.pg.isEmpty() && !t.g.isEmpty() && t.pg != t.g) add(t.pg, t.g);
  if (!t.pm.isEmpty() && !t.m.isEmpty() && t.pm != t.m) add(t.pm, t.m);
  if (!phoneticFull.isEmpty() && !full.isEmpty() && phoneticFull != full) add(phoneticFull, full);
  // Names without a reading map to themselves. A full name that equals the family or given name
  // alone is not added twice.
  if (!t.f.isEmpty() && t.pf.isEmpty()) add(t.f, t.f);
  if (!t.g.isEmpty() && t.pg.isEmpty()) add(t.g, t.g);
  if (!full.isEmpty() && phoneticFull.isEmpty() && full != t.f && full != t.g) add(full, full);
  // The organisation and the nickname are always self-pairs. Nothing here removes repeats.
  if (!t.o.isEmpty()) add(t.o, t.o);
  if (!t.n.isEmpty()) add(t.n, t.n);
}

QSet<QString> extractMeCardNames(const ContactCard& card) {
  const Trimmed t(card);
  const QString full = fullName(t.f, t.m, t.g);
  QSet<QString> out;
  if (!t.f.isEmpty()) out.insert(t.f);
  if (!t.g.isEmpty()) out.insert(t.g);
  // The full name is added only when more than one part is present.
  if (!full.isEmpty() && full != t.f && full != t.g) out.insert(full);
  return out;
}

std::optional<ContactsFetched> fetchContacts(const QStringList& files, const QString& ownName) {
  QList<ContactCard> cards;
  for (const QString& path : files) {
    QFile file(path);
    // One file that fails to open discards everything already read.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    cards += parseVCards(file.readAll());
  }
  ContactsFetched result;
  const QString own = trimmedField(ownName);
  auto isOwn = [&](const ContactCard& c) {
    // With no own name, no card is treated as the own card.
    if (own.isEmpty()) return false;
    const Trimmed t(c);
    // For own "Ann Lee", this matches FN "Ann Lee", given "Ann" with family "Lee", family "Ann"
    // with given "Lee", or fullName "AnnLee".
    return trimmedField(c.formattedName) == own || t.g + u' ' + t.f == own || t.f + u' ' + t.g == own ||
           fullName(t.f, t.m, t.g) == QString(own).remove(u' ');
  };
  for (const ContactCard& c : cards) {
    if (!isOwn(c)) continue;
    extractNamePairs(c, result.pairs);
    result.meNames = extractMeCardNames(c);
    // Only the first matching card counts. meNames stays empty when no card matches.
    break;
  }
  // Every card is processed here, the own card again too, so its pairs appear twice.
  for (const ContactCard& c : cards) extractNamePairs(c, result.pairs);
  qCInfo(lcLearningSettings).noquote()
      << QStringLiteral("[Contacts] Enumerated %1 contacts, extracted %2 name pairs, me card names: %3")
             .arg(cards.size())
             .arg(result.pairs.size())
             .arg(log::redact(QStringList(result.meNames.values()).join(QStringLiteral(", "))));
  return result;
}

ReplacementPairs storablePairs(const ReplacementPairs& pairs) {
  ReplacementPairs out;
  QSet<QString> seen;
  auto clean = [](const QString& s) {
    QString one;
    // A grapheme holding a line end (CRLF counts as one) becomes one blank.
    for (const QString& g : text::graphemes(s)) one += text::containsLineEnd(g) ? QStringLiteral(" ") : g;
    return text::trimWhitespace(one).normalized(QString::NormalizationForm_C);
  };
  for (const auto& pair : pairs) {
    const QString source = clean(pair.source);
    const QString target = clean(pair.target);
    // Because a kept source never holds ":", the source:target key splits in only one way, so two
    // different pairs never share a key.
    if (source.isEmpty() || target.isEmpty() || source.contains(u':')) continue;
    const QString key = source + u':' + target;
    // The first occurrence wins and the input order is kept.
    if (seen.contains(key)) continue;
    seen.insert(key);
    out.append({source, target});
  }
  return out;
}

QSet<QString> loadNameSet(const QString& path) {
  QSet<QString> out;
  if (path.isEmpty()) return out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isArray()) return out;
  for (const QJsonValue& v : doc.array()) {
    // One non-string element voids the whole set rather than skipping that element.
    if (!v.isString()) return {};
    out.insert(v.toString().normalized(QString::NormalizationForm_C));
  }
  return out;
}

void saveNameSet(const QSet<QString>& names, const QString& path, const char* failureFormat) {
  if (path.isEmpty()) return;
  QJsonArray array;
  for (const QString& n : names) array.append(n);
  try {
    // A folder failure goes to the same catch as a write failure, so both are logged through
    // failureFormat.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) throw std::runtime_error("could not create the folder");
    writeFileAtomically(path, QJsonDocument(array).toJson(QJsonDocument::Compact));
  } catch (const std::exception& e) {
    qCCritical(lcLearningSettings, failureFormat, e.what());
  }
}

QString contactNamesFilePath() { return paths::applicationSupport() + QStringLiteral("/contact_names.json"); }
QString meCardNamesFilePath() { return paths::applicationSupport() + QStringLiteral("/me_card_names.json"); }

QString accountFullName() {
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_gecos) return {};
  // The text before the first comma of GECOS: "Ann Lee,Room 1,," gives "Ann Lee".
  return QString::fromLocal8Bit(pw->pw_gecos).section(u',', 0, 0).trimmed();
}

}  // namespace parlwise::ui
