#pragma once
// Making one of the application's own Qt Quick windows from its QML file.
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

namespace parlwise {

// Creates the window with its initial properties, installs `eventFilter` on it, centres it on the
// primary screen, shows, raises and activates it. Null (the QML error logged under `category`)
// when the file does not make a window.
QQuickWindow* showCentredWindow(QQmlEngine& engine, const QUrl& url, const QVariantMap& properties,
                                QObject* eventFilter, const QLoggingCategory& category);

}  // namespace parlwise
