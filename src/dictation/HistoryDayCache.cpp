#include "dictation/HistoryDayCache.h"

#include "dictation/TranscriptionHistoryService.h"
#include "foundation/Log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

PARLWISE_DECLARE_LOG(lcHistory)

namespace parlwise {

namespace {

bool isAscii(QByteArrayView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
struct LowerHash {
  std::size_t operator()(char c) const { return std::size_t(uchar(asciiLower(c))); }
};
struct LowerEqual {
  bool operator()(char a, char b) const { return asciiLower(a) == asciiLower(b); }
};

// Whether the text, lowered as QString::toLower() would, holds the lowered needle.
class Matcher {
 public:
  explicit Matcher(const QString& query)
      : needle_(query.toLower()),
        asciiNeedle_(isAscii(QStringView(needle_).toUtf8()) ? needle_.toLatin1() : QByteArray()),
        searcher_(asciiNeedle_.cbegin(), asciiNeedle_.cend()) {}

  bool matches(const HistoryRecord& r) const {
    if (!r.ascii) return r.textString().toLower().contains(needle_);
    // Lowered ASCII stays ASCII: a needle with anything else cannot be in it.
    if (asciiNeedle_.isEmpty()) return false;
    return std::search(r.text.cbegin(), r.text.cend(), searcher_) != r.text.cend();
  }

 private:
  QString needle_;
  QByteArray asciiNeedle_;
  std::boyer_moore_horspool_searcher<QByteArray::const_iterator, LowerHash, LowerEqual> searcher_;
};

}  // namespace

HistoryRecord HistoryRecord::from(const HistoryEntry& entry) {
  // The conversion leaves room for three bytes a character; a copy of the exact size is what is
  // kept (shrinking in place would leave holes between the records that a long history adds up).
  const QByteArray converted = entry.text.toUtf8();
  QByteArray text(converted.constData(), converted.size());
  const bool ascii = isAscii(text);
  return {entry.id, entry.timestamp, entry.language, std::move(text), entry.llmError, ascii};
}

HistoryEntry HistoryRecord::entry() const {
  return {id, timestamp, language, textString(), !llmError.has_value(), llmError};
}

std::optional<QByteArray> readHistoryFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (f.exists()) {
      qCWarning(lcHistory).noquote() << "Could not read history file" << QFileInfo(path).fileName() << ":"
                                     << log::redact(f.errorString());
    }
    return std::nullopt;
  }
  return f.readAll();
}

std::optional<HistoryDayCache::Stamp> HistoryDayCache::stampOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return Stamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, quint64(st.st_ino)};
}

std::shared_ptr<const QList<HistoryRecord>> HistoryDayCache::day(const HistoryDayFile& file) {
  static const auto none = std::make_shared<const QList<HistoryRecord>>();
  const std::optional<Stamp> stamp = stampOf(file.path);
  {
    std::lock_guard lock(mutex_);
    if (!stamp) {
      days_.remove(file.path);
    } else if (auto it = days_.constFind(file.path); it != days_.cend() && it->stamp == *stamp) {
      return it->records;
    }
  }
  // Read outside the lock: a file changed in between only costs one more parse next time.
  const auto bytes = stamp ? readHistoryFile(file.path) : std::nullopt;
  if (!bytes) return none;
  auto records = std::make_shared<QList<HistoryRecord>>();
  for (const HistoryEntry& e : TranscriptionHistoryService::parse(*bytes, file.day, QFileInfo(file.path).fileName()))
    records->append(HistoryRecord::from(e));
  std::lock_guard lock(mutex_);
  days_.insert(file.path, {*stamp, records});
  return records;
}

QList<HistoryRecord> HistoryDayCache::search(const QList<HistoryDayFile>& days, const QString& query,
                                             const std::atomic<bool>& stop) {
  QList<HistoryRecord> out;
  if (query.isEmpty()) return out;
  const Matcher matcher(query);
  for (const HistoryDayFile& file : days) {
    if (stop) return {};
    const auto records = day(file);
    for (const HistoryRecord& r : *records) {
      if (stop) return {};
      if (matcher.matches(r)) out.append(r);
    }
  }
  return out;
}

}  // namespace parlwise
