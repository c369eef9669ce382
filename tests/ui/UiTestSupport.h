#pragma once
// Finding, clicking and photographing the items of a real Qt Quick window.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>

#include "TestSupport.h"

namespace parlwise::test {

// The first visible item named `name` below the window's content (popups included).
inline QQuickItem* findItem(QQuickWindow* window, const QString& name) {
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = walk(child)) return found;
    return nullptr;
  };
  return window ? walk(window->contentItem()) : nullptr;
}

inline QQuickItem* waitForItem(QQuickWindow* window, const QString& name) {
  QQuickItem* item = nullptr;
  waitUntil([&] { return (item = findItem(window, name)) && item->width() > 0; }, std::chrono::seconds(10));
  return item;
}

// A left click in the middle of the item, as the X server delivers it.
inline bool click(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  if (!item) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
  QCoreApplication::processEvents();
  return true;
}

inline void typeText(QQuickWindow* window, const QString& text) {
  for (QChar c : text) QTest::keyClick(window, c.toLatin1());
  QCoreApplication::processEvents();
}

// Saved under the build folder's test artefacts, one file per scale.
inline void screenshot(QQuickWindow* window, const QString& name) {
  // Let animations and layouts settle before the picture is taken.
  QTest::qWait(400);
  const QString suffix = qEnvironmentVariable("PARLWISE_SCREENSHOT_SUFFIX");
  window->grabWindow().save(artifactPath(QStringLiteral("ui/%1%2.png").arg(name, suffix)));
}

}  // namespace parlwise::test
