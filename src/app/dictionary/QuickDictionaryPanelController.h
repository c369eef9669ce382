#pragma once
// Owns the quick dictionary panel: one fresh panel per show, taking the keyboard focus so the
// user can type at once; the owner's save action stores the pair.
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>
#include <memory>

class QQmlEngine;

namespace parlwise {

class QuickDictionaryPanelController : public QObject {
  Q_OBJECT
 public:
  using SaveAction = std::function<void(const QString& source, const QString& target)>;
  explicit QuickDictionaryPanelController(QObject* parent = nullptr);
  ~QuickDictionaryPanelController() override;

  // Replaces any panel shown before. The save action gets the texts as typed.
  void show(const QString& initialSource, SaveAction onSave);
  QQuickWindow* panel() const { return panel_; }

 private slots:
  void handleSave(const QString& source, const QString& target);
  void close();

 private:
  SaveAction onSave_;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<QQuickWindow> panel_;
};

}  // namespace parlwise
