#pragma once
// Finding, clicking and photographing the items of a real Qt Quick window.
#include <QColor>
#include <QFontDatabase>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QRegularExpression>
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

// Every item a person can see: shown all the way up, not transparent, not of zero size.
inline QList<QQuickItem*> visibleItems(QQuickWindow* window) {
  QList<QQuickItem*> out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible() || item->opacity() <= 0.01) return;
    if (item->width() > 0 && item->height() > 0) out << item;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  if (window) walk(window->contentItem());
  return out;
}

// The texts on screen: labels, buttons, fields and the placeholders of empty fields.
inline QStringList visibleTexts(QQuickWindow* window) {
  QStringList out;
  for (QQuickItem* item : visibleItems(window)) {
    // Controls draw their text through a child item; the item that paints it is enough.
    if (!item->inherits("QQuickText") && !item->inherits("QQuickTextEdit") && !item->inherits("QQuickTextInput"))
      continue;
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) out << text;
    else if (const QVariant placeholder = item->property("placeholderText"); placeholder.isValid())
      if (!placeholder.toString().isEmpty()) out << placeholder.toString();
  }
  return out;
}

// A localisation key where English text belongs: "Some Thing Warning Title", "camelCaseKey",
// "section.key".
inline bool looksLikeLocalisationKey(const QString& text) {
  static const QRegularExpression titled(
      QStringLiteral("^[A-Z][a-z]+( [A-Z][a-z]+)+ (Title|Message|Note|Description|Hint|Label|Caption|Body|Text)$"));
  static const QRegularExpression camel(QStringLiteral("^[a-z]+([A-Z][a-z0-9]+)+$"));
  static const QRegularExpression dotted(QStringLiteral("^[a-z][A-Za-z]*(\\.[a-z][A-Za-z]*)+$"));
  const QString t = text.trimmed();
  return titled.match(t).hasMatch() || camel.match(t).hasMatch() || dotted.match(t).hasMatch();
}

inline QStringList visibleKeyTexts(QQuickWindow* window) {
  QStringList out;
  for (const QString& text : visibleTexts(window))
    if (looksLikeLocalisationKey(text)) out << text;
  return out;
}

// Characters of the visible texts that no installed font draws (they show as empty boxes).
inline QStringList undrawableCharacters(QQuickWindow* window) {
  static QHash<char32_t, bool> drawable;
  static const QList<QRawFont> fonts = [] {
    QList<QRawFont> list;
    for (const QString& family : QFontDatabase::families()) list << QRawFont::fromFont(QFont(family));
    return list;
  }();
  QStringList out;
  for (const QString& text : visibleTexts(window))
    for (char32_t c : text.toUcs4()) {
      if (c < 0x80 || c == 0x200B || c == 0xFE0F) continue;
      if (!drawable.contains(c))
        drawable[c] = std::any_of(fonts.begin(), fonts.end(), [c](const QRawFont& f) { return f.supportsCharacter(c); });
      if (!drawable[c]) out << QStringLiteral("U+%1 in \"%2\"").arg(uint(c), 4, 16, QChar('0')).arg(text);
    }
  return out;
}

// Pickers with choices of which none is shown.
inline QStringList blankPickers(QQuickWindow* window) {
  QStringList out;
  for (QQuickItem* item : visibleItems(window))
    if (item->inherits("QQuickComboBox") && item->property("count").toInt() > 0 && item->property("currentIndex").toInt() < 0)
      out << (item->objectName().isEmpty() ? QStringLiteral("<unnamed picker>") : item->objectName());
  return out;
}

// True when a bordered rectangle behind the editor, or behind the scroll view it sits in,
// shows where to type.
inline bool showsFrame(QQuickItem* editor) {
  int depth = 0;
  for (QQuickItem* item = editor; item && depth < 4; item = item->parentItem(), ++depth) {
    auto* background = qvariant_cast<QQuickItem*>(item->property("background"));
    if (!background || !background->isVisible() || background->width() < 4 || background->height() < 4) continue;
    auto* border = qvariant_cast<QObject*>(background->property("border"));
    if (border && border->property("width").toReal() >= 1 && border->property("color").value<QColor>().alphaF() > 0.1)
      return true;
  }
  return false;
}

// Multi-line editors on screen that show no frame.
inline QStringList unframedEditors(QQuickWindow* window) {
  QStringList out;
  for (QQuickItem* item : visibleItems(window))
    if (item->inherits("QQuickTextArea") && !item->property("readOnly").toBool() && !showsFrame(item))
      out << (item->objectName().isEmpty() ? QStringLiteral("<unnamed editor>") : item->objectName());
  return out;
}

// The first visible text item that shows exactly this text.
inline QQuickItem* findText(QQuickWindow* window, const QString& text) {
  for (QQuickItem* item : visibleItems(window))
    if (item->inherits("QQuickText") && item->property("text").toString() == text) return item;
  return nullptr;
}

inline QRectF sceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

}  // namespace parlwise::test
