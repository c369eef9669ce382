#pragma once
// The X11 CLIPBOARD selection through QClipboard, plus a watch on the selection requests
// other clients send us: X11 hands over clipboard data only when a client asks for it, so
// a paste is done once the target has fetched the text.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <utility>
#include <vector>

namespace parlwise::x11 {

// Every format the clipboard offered, in offer order.
using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

class X11Clipboard : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit X11Clipboard(QObject* parent = nullptr);
  ~X11Clipboard() override;

  ClipboardSnapshot snapshot() const;
  // False when the clipboard could not be taken over. With `alsoPrimary` the primary
  // selection offers the text too, its contents kept for restorePrimary().
  bool setText(const QString& text, bool alsoPrimary = false);
  // An empty snapshot leaves the clipboard empty.
  void restore(const ClipboardSnapshot& snapshot);
  void restorePrimary();

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  // Another client has been sent our text (emitted after each request was answered, from
  // setText() until restore()).
  void textFetched();

 private:
  bool isTextTarget(quint32 atom);
  bool watching_ = false;
  bool watchingPrimary_ = false;
  quint32 clipboardAtom_ = 0;
  ClipboardSnapshot primarySnapshot_;
};

}  // namespace parlwise::x11
