// The still picture of the video. Positions are given in the picture's own coordinates with
// the origin at the bottom-left corner and y growing upwards; QPainter's y grows downwards,
// so every rectangle goes through `fromBottomLeft`.
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include "readaloud/export/TTSVideoExporter.h"

namespace parlwise::TTSVideoExporter {

namespace {

QRectF fromBottomLeft(double x, double y, double width, double height) {
  return QRectF(x, kHeight - y - height, width, height);
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixelSize);  // the picture's points are its pixels
  font.setWeight(weight);
  return font;
}

void drawBackground(QPainter& painter) {
  // 135° counter-clockwise from the x axis: the first colour at the lower-right corner, the
  // last at the upper-left; the gradient's lines of equal colour run at right angles to it.
  const QPointF lowerRight(kWidth, kHeight);
  const double reach = (kWidth + kHeight) / 2.0;  // lower-right to upper-left along (-1, -1)
  QLinearGradient gradient(lowerRight, lowerRight - QPointF(reach, reach));
  gradient.setColorAt(0.0, QColor::fromRgbF(0.12f, 0.10f, 0.28f));
  gradient.setColorAt(0.5, QColor::fromRgbF(0.28f, 0.16f, 0.48f));
  gradient.setColorAt(1.0, QColor::fromRgbF(0.55f, 0.20f, 0.55f));
  painter.fillRect(QRectF(0, 0, kWidth, kHeight), gradient);
}

void drawCircles(QPainter& painter) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(0.40f, 0.55f, 1.00f, 0.18f));
  painter.drawEllipse(fromBottomLeft(-300, kHeight - 500, 1000, 1000));
  painter.setBrush(QColor::fromRgbF(1.00f, 0.35f, 0.75f, 0.22f));
  painter.drawEllipse(fromBottomLeft(kWidth - 700, -300, 900, 900));
}

void drawIcon(QPainter& painter) {
  QImageReader reader(QString::fromLatin1(kIconResource));
  reader.setScaledSize(QSize(120, 120));
  const QImage icon = reader.read();
  if (icon.isNull()) return;  // the picture stays complete without it
  painter.drawImage(fromBottomLeft(120, kHeight - 200, 120, 120), icon);
}

void drawName(QPainter& painter) {
  const QString name = QStringLiteral("Parlwise");
  const QFont font = systemFont(80, QFont::Bold);
  const QFontMetricsF metrics(font);
  const double width = metrics.horizontalAdvance(name);
  const double height = metrics.height();
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(fromBottomLeft(268, 880 + (120 - height) * 0.5, width, height), Qt::AlignLeft | Qt::AlignTop,
                   name);
}

void drawCaption(QPainter& painter, const QString& text) {
  if (text.isEmpty()) return;
  const QRectF box = fromBottomLeft(160, 320, 1600, 460);
  constexpr double kLineSpacing = 14;
  QTextLayout layout(text, systemFont(52, QFont::Normal), painter.device());
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(box.width());
    if (y + line.height() > box.height()) {  // lines below the box are left out
      line.setPosition(QPointF(0, box.height() + 1));
      break;
    }
    line.setPosition(QPointF(0, y));
    y += line.height() + kLineSpacing;
  }
  layout.endLayout();
  painter.setPen(QColor::fromRgbF(0.96f, 0.96f, 0.96f, 1.0f));
  painter.setClipRect(box);
  layout.draw(&painter, box.topLeft());
  painter.setClipping(false);
}

}  // namespace

QString caption(const QString& text) {
  const QString trimmed = text.trimmed();
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
  int count = 0;
  while (graphemes.toNextBoundary() >= 0) {
    if (++count == kCaptionLimit) {
      const qsizetype end = graphemes.position();
      if (end < trimmed.size()) return trimmed.left(end) + QChar(0x2026);
      break;
    }
  }
  return trimmed;
}

QImage renderThumbnail(const QString& text) {
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  drawBackground(painter);
  drawCircles(painter);
  drawIcon(painter);
  drawName(painter);
  drawCaption(painter, caption(text));
  painter.end();
  return image;
}

}  // namespace parlwise::TTSVideoExporter
