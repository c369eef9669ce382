#include "readaloud/service/ReadAloudDebugReport.h"

#include <QStringList>
#include <charconv>

namespace parlwise {

// std::to_chars with no precision writes the shortest form that reads back exactly: 1.0f gives
// "1", which becomes "1.0", and 1.25f stays "1.25". The 'e' and 'n' checks leave exponent forms
// and "inf" and "nan" alone.
QString shortestFloatText(float value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, ec == std::errc() ? end - buffer : 0);
  if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n')) text += QStringLiteral(".0");
  return text;
}

// Lines go out in a fixed order: header and fields, a blank line, the extras heading and its
// entries in map order, then the metrics section, all joined with newlines.
QString makeReadAloudDebugReport(const ReadAloudDebugReportInput& in) {
  // Booleans are written as lowercase true and false.
  const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  QStringList lines{
      QStringLiteral("## TTS Debug Report"),
      QStringLiteral("- generatedAt: ") + in.generatedAt.toUTC().toString(Qt::ISODate),
      QStringLiteral("- route: **%1**").arg(in.route),
      QStringLiteral("- routeElapsed: ") + QString::asprintf("%.3fs", in.routeElapsedSeconds),
      QStringLiteral("- highQualityMode: ") + flag(in.settings.highQualityMode),
      QStringLiteral("- useLiveAPI: ") + flag(in.settings.useLiveAPI),
      QStringLiteral("- batchModel: ") + in.settings.batchModel,
      QStringLiteral("- liveModel: ") + in.settings.liveModel,
      QStringLiteral("- voice: %1 (gender=%2)").arg(in.settings.voice, in.settings.voiceGender),
      QStringLiteral("- playbackRate: ") + shortestFloatText(in.playbackRate) + u'x',
      QString(),
      QStringLiteral("### Route extras"),
  };
  // QString's ordering is by UTF-16 code unit; the keys are ASCII, where that is code-point order.
  for (const auto& [key, value] : in.extras) lines << QStringLiteral("- %1: %2").arg(key, value);
  // A blank line keeps the metrics report apart from the extras list.
  lines << QString() << in.metrics.markdownReport();
  return lines.join(u'\n');
}

}  // namespace parlwise
