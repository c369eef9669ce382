#pragma once
// Private (anonymous) memory of this process, in bytes, or -1 where the kernel does not say.
#include <QFile>

#include <cstdint>

namespace parlwise::coreml::test {

inline int64_t anonymousBytes() {
  QFile f("/proc/self/smaps_rollup");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("Anonymous:")) return line.mid(10).trimmed().split(' ').front().toLongLong() * 1024;
  return -1;
}

}  // namespace parlwise::coreml::test
