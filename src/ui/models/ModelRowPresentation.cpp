#include "ui/models/ModelRowPresentation.h"

#include <QCoreApplication>

#include "foundation/AppConstants.h"

namespace parlwise::ui {

ModelRowPresentation presentModelRow(const ModelRowInput& in) {
  ModelRowPresentation out;
  out.headerOpacity = (in.isCached || in.isLoaded) ? 1.0 : 0.6;
  out.showsError = in.hasTask && in.taskError.has_value();
  out.offersContextDelete = in.isCached && !in.isLoaded;
  if (in.hasTask && in.taskDownloading) {
    out.block = ModelRowBlock::download;
  } else if (in.isLoadingToMemory && !in.isLoaded) {
    out.block = ModelRowBlock::load;
  } else {
    out.block = ModelRowBlock::sizeLine;
    if (!in.isCached) {
      out.action = ModelRowAction::download;
    } else if (!in.isLoaded && !in.isLoadingToMemory) {
      if (in.hasLoadAction) {
        out.action = ModelRowAction::load;
      } else if (in.hasDeleteAction) {
        out.action = ModelRowAction::remove;
      }
    }
  }
  return out;
}

QString modelStatusSymbol(bool isLoaded, bool isCached) {
  if (isLoaded) return QStringLiteral("checkmark.circle.fill");
  return isCached ? QStringLiteral("circle") : QStringLiteral("circle.dashed");
}

QString downloadSpeedText(double bytesPerSecond) {
  return bytesPerSecond > 0 ? formatTransferSpeed(bytesPerSecond)
                            : QCoreApplication::translate("ModelRow", "Preparing...");
}

QString downloadBytesText(quint64 downloaded, quint64 total) {
  if (total == 0) return {};
  return formatByteCount(downloaded) + QStringLiteral(" / ") + formatByteCount(total);
}

QString toString(ModelRowBlock block) {
  switch (block) {
    case ModelRowBlock::download: return QStringLiteral("download");
    case ModelRowBlock::load: return QStringLiteral("load");
    case ModelRowBlock::sizeLine: return QStringLiteral("size");
  }
  return {};
}

QString toString(ModelRowAction action) {
  switch (action) {
    case ModelRowAction::none: return QStringLiteral("none");
    case ModelRowAction::download: return QStringLiteral("download");
    case ModelRowAction::load: return QStringLiteral("load");
    case ModelRowAction::remove: return QStringLiteral("delete");
  }
  return {};
}

}  // namespace parlwise::ui
