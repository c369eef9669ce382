#pragma once
// Finding, clicking and photographing the items of a real Qt Quick window.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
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

// True while a StackView holding the item runs a transition: the view takes no input then and
// the item is still on its way to where it will stay.
inline bool inTransition(const QQuickItem* item) {
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->inherits("QQuickStackView") && p->property("busy").toBool()) return true;
  return false;
}

// True while any StackView of the window runs a transition.
inline bool anyTransition(QQuickWindow* window) {
  std::function<bool(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->inherits("QQuickStackView") && item->property("busy").toBool()) return true;
    for (QQuickItem* child : item->childItems())
      if (walk(child)) return true;
    return false;
  };
  return window && walk(window->contentItem());
}

// The item once it is shown, laid out and settled where a person could click it.
inline QQuickItem* waitForItem(QQuickWindow* window, const QString& name) {
  QQuickItem* item = nullptr;
  waitUntil([&] { return (item = findItem(window, name)) && item->width() > 0 && !inTransition(item); },
            std::chrono::seconds(30));
  return item && !inTransition(item) ? item : nullptr;
}

// A left click in the middle of the item, as the X server delivers it, once the item takes input.
inline bool click(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  if (!item || !waitUntil([&] { return item->isEnabled(); }, std::chrono::seconds(30))) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
  QCoreApplication::processEvents();
  return true;
}

inline void typeText(QQuickWindow* window, const QString& text) {
  for (QChar c : text) QTest::keyClick(window, c.toLatin1());
  QCoreApplication::processEvents();
}

// Scrolls the page so that the item is in view, as the wheel would. False when it is not shown.
inline bool scrollTo(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  if (!item) return false;
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    auto* content = qvariant_cast<QQuickItem*>(p->property("contentItem"));
    if (!content || !p->property("contentY").isValid() || p->property("contentHeight").toReal() <= p->height()) continue;
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal most = p->property("contentHeight").toReal() - p->height();
    p->setProperty("contentY", std::clamp(y - p->height() / 3, 0.0, most));
    break;
  }
  QTest::qWait(100);
  return true;
}

// Saved under the build folder's test artefacts, one file per scale.
inline void screenshot(QQuickWindow* window, const QString& name) {
  // The picture shows where the steps end up, not a frame of the slide between them.
  waitUntil([&] { return !anyTransition(window); }, std::chrono::seconds(30));
  const QString suffix = qEnvironmentVariable("PARLWISE_SCREENSHOT_SUFFIX");
  window->grabWindow().save(artifactPath(QStringLiteral("ui/%1%2.png").arg(name, suffix)));
}

}  // namespace parlwise::test
