#include "dictation/HistoryDayCache.h"

#include "dictation/TranscriptionHistoryService.h"
#include "foundation/Log.h"

#include <QFile>
#include <QFileInfo>

#include <QScopeGuard>
#include <QStringEncoder>

#include <algorithm>
#include <vector>

#include <malloc.h>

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

// A record's text shares the day's block: a slice that keeps the block alive while it is held.
QByteArray sliceOf(QByteArray& block, qsizetype offset, qsizetype size) {
  QByteArray::DataPointer slice = block.data_ptr();
  slice.ptr += offset;
  slice.size = size;
  return QByteArray(std::move(slice));
}

// A day's texts in one block of the exact size, its languages shared: one allocation for the day
// instead of two for each entry, and no holes between the records that a long history adds up.
QList<HistoryRecord> recordsOf(const QList<HistoryEntry>& entries) {
  QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
  qsizetype bound = 0;
  for (const HistoryEntry& e : entries) bound += utf8.requiredSpace(e.text.size());
  QByteArray scratch(bound, Qt::Uninitialized);
  std::vector<std::pair<qsizetype, qsizetype>> spans;
  spans.reserve(entries.size());
  char* out = scratch.data();
  for (const HistoryEntry& e : entries) {
    char* end = utf8.appendToBuffer(out, e.text);
    spans.emplace_back(out - scratch.constData(), end - out);
    out = end;
  }
  QByteArray block(scratch.constData(), out - scratch.constData());
  scratch = {};
  QList<QString> languages;
  QList<HistoryRecord> records;
  records.reserve(entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const HistoryEntry& e = entries[i];
    auto language = std::find(languages.cbegin(), languages.cend(), e.language);
    if (language == languages.cend()) language = languages.insert(languages.cend(), e.language);
    QByteArray text = sliceOf(block, spans[i].first, spans[i].second);
    const bool ascii = isAscii(text);
    records.append({e.id, e.timestamp, *language, std::move(text), e.llmError, ascii});
  }
  return records;
}

}  // namespace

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
  auto records = std::make_shared<const QList<HistoryRecord>>(
      recordsOf(TranscriptionHistoryService::parse(*bytes, file.day, QFileInfo(file.path).fileName())));
  ++parses_;
  std::lock_guard lock(mutex_);
  days_.insert(file.path, {*stamp, records});
  return records;
}

QList<HistoryRecord> HistoryDayCache::search(const QList<HistoryDayFile>& days, const QString& query,
                                             const std::atomic<bool>& stop) {
  QList<HistoryRecord> out;
  if (query.isEmpty()) return out;
  const Matcher matcher(query);
  const quint64 parsesBefore = parses_;
  // The files' bytes and their decoded lines, freed in between the kept blocks, would stay
  // resident; they go back to the system once a search has parsed its days.
  const auto releaseParseBuffers = qScopeGuard([&] {
    if (parses_ != parsesBefore) malloc_trim(0);
  });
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
