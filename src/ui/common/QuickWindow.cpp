/*
 * Builds one Qt Quick window from a QML file with its initial properties, rejects objects that are
 * not windows, and then centres and shows it.
 */
#include "ui/common/QuickWindow.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

namespace parlwise {

QQuickWindow* showCentredWindow(QQmlEngine& engine, const QUrl& url, const QVariantMap& properties,
                                QObject* eventFilter, const QLoggingCategory& category) {
  QQmlComponent component(&engine, url);
  QObject* made = component.createWithInitialProperties(properties);
  auto* window = qobject_cast<QQuickWindow*>(made);
  if (!window) {
    qCWarning(category) << url.fileName() << component.errorString();
    // The created object belongs to the caller, so a wrong type is deleted here before returning
    // null.
    delete made;
    return nullptr;
  }
  window->installEventFilter(eventFilter);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    window->setPosition(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
  window->show();
  window->raise();
  window->requestActivate();
  return window;
}

}  // namespace parlwise
