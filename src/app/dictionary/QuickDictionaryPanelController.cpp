/*
 * Shows the quick dictionary panel. One QML engine is created on first use and reused; each show()
 * closes the previous window and builds a fresh one from QML. It then wires the window's
 * QML-declared save and cancel signals to the private slots, centres the window on the primary
 * screen and gives it focus. A save calls the owner's action and closes the panel.
 */
#include "app/dictionary/QuickDictionaryPanelController.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

// Q_INIT_RESOURCE cannot be used inside a namespace, so it is wrapped here and called from the
// constructor before any qrc URL is loaded.
static void initDictionaryResources() { Q_INIT_RESOURCE(app_qml); }

namespace parlwise {

QuickDictionaryPanelController::QuickDictionaryPanelController(QObject* parent) : QObject(parent) {
  initDictionaryResources();
}

// Deleted at once, before the member engine_ is destroyed after this body.
QuickDictionaryPanelController::~QuickDictionaryPanelController() { delete panel_.data(); }

void QuickDictionaryPanelController::close() {
  if (!panel_) return;
  panel_->hide();
  // deleteLater, because close can run from the window's own cancelRequested signal.
  panel_->deleteLater();
  panel_ = nullptr;
}

void QuickDictionaryPanelController::show(const QString& initialSource, SaveAction onSave) {
  close();
  if (!engine_) engine_ = std::make_unique<QQmlEngine>();
  QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qml/QuickDictionaryPanel.qml")));
  auto* window = qobject_cast<QQuickWindow*>(component.create());
  // When creation fails, the previous save action is kept and panel_ stays null.
  if (!window) {
    qWarning("quick dictionary panel: %s", qPrintable(component.errorString()));
    return;
  }
  panel_ = window;
  onSave_ = std::move(onSave);
  window->setProperty("source", initialSource);
  // The panel's signals are declared in QML.
  connect(window, SIGNAL(saveRequested(QString,QString)), this, SLOT(handleSave(QString,QString)));
  connect(window, SIGNAL(cancelRequested()), this, SLOT(close()));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    window->setPosition(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
  window->show();
  window->raise();
  window->requestActivate();
  QMetaObject::invokeMethod(window, "focusFirstField");
}

void QuickDictionaryPanelController::handleSave(const QString& source, const QString& target) {
  // A copy, because the action may call show(), which replaces onSave_ while it is still running.
  auto save = onSave_;
  if (save) save(source, target);
  close();
}

}  // namespace parlwise
