#pragma once
// The Wayland clipboard through wl-clipboard's wl-copy and wl-paste.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace parlwise::uinput {

using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

// The one of `types` a restore offers back; empty when there are none. wl-copy offers one type
// per call, and for a text type the usual plain-text names with it: the plain text wins, so
// that every application can paste it again, else the owner's first type (an image, say).
QString restorableType(const QStringList& types);

class WaylandClipboard : public QObject {
  Q_OBJECT
 public:
  explicit WaylandClipboard(QObject* parent = nullptr);
  ~WaylandClipboard() override;

  static bool available();
  // The restorable type and its data; empty when the clipboard is.
  ClipboardSnapshot snapshot() const;
  // Offers the text; textFetched() follows once a client has taken it. The text stays on offer
  // for later readers until restore().
  bool setText(const QString& text);
  void restore(const ClipboardSnapshot& snapshot);

 signals:
  void textFetched();

 private:
  bool offer(bool once);
  void stopServing();
  QByteArray text_;
  QPointer<QProcess> serving_;
};

}  // namespace parlwise::uinput
