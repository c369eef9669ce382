/*
 * Finds and reads the refinement prompt template. The user's file in the data folder wins over the
 * built-in resource, the text must decode as strict UTF-8, and lines whose first non-blank
 * character is '#' are dropped before the result is trimmed. installUserPromptFile copies the
 * resource out once so the user has a file to edit, and later loads then pick up that copy.
 */
#include "foundation/PromptTemplate.h"

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

PARLWISE_DEFINE_LOG(lcRefinementPrompts, "RefinementPrompts")

namespace parlwise {
namespace {

bool isLineBreak(QChar c) {
  const char16_t u = c.unicode();
  // This accepts LF, VT, FF and CR, plus NEL and the two Unicode line and paragraph separators.
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::optional<QString> readUtf8File(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  // The whole buffer is decoded in one go. hasError makes a mis-encoded file yield none instead of
  // text with replacement characters.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QString withoutCommentLines(const QString& text) {
  QStringList kept;
  qsizetype start = 0;
  // The loop runs to size inclusive so the last line is flushed even without a trailing break.
  // Each break character ends a line, so "a\r\nb" splits into "a", "" and "b" and is rejoined as
  // "a\n\nb".
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isLineBreak(text.at(i))) continue;
    const QString line = text.mid(start, i - start);
    if (!line.trimmed().startsWith(u'#')) kept.append(line);
    start = i + 1;
  }
  return kept.join(u'\n');
}
}  // namespace

QString userPromptFileURL() { return QDir(paths::applicationSupport()).filePath(QStringLiteral("prompt.md")); }

QString defaultPromptResourcePath() { return QStringLiteral(":/prompt.md"); }

std::optional<QString> loadRefinementPromptTemplate() {
  QString path = userPromptFileURL();
  // isFile rather than exists, so a folder named prompt.md is ignored and the resource is used
  // instead.
  if (!QFileInfo(path).isFile()) {
    path = defaultPromptResourcePath();
    if (!QFileInfo::exists(path)) return std::nullopt;
  }
  const std::optional<QString> text = readUtf8File(path);
  if (!text) return std::nullopt;
  const QString result = withoutCommentLines(*text).trimmed();
  if (result.isEmpty()) return std::nullopt;
  return result;
}

void installUserPromptFile() {
  const QString target = userPromptFileURL();
  // An existing file, edited or not, is never overwritten.
  if (QFileInfo::exists(target)) return;
  paths::ensureDirectory(QFileInfo(target).absolutePath());
  QFile source(defaultPromptResourcePath());
  if (!source.open(QIODevice::ReadOnly)) return;
  // Written, not copied: a copy out of the resources is read-only, and the user installs it to edit it.
  try {
    // The permissions add read access for group and others on top of kOwnerOnly.
    writeFileAtomically(target, source.readAll(), kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  } catch (const FileWriteError& e) {
    qCCritical(lcRefinementPrompts).noquote() << "Cannot install the prompt file:" << e.description();
  }
}
}  // namespace parlwise
