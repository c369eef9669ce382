#pragma once
// The Wayland clipboard through wl-clipboard's wl-copy and wl-paste.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

#include <utility>
#include <vector>

namespace parlwise::uinput {

using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

class WaylandClipboard : public QObject {
  Q_OBJECT
 public:
  explicit WaylandClipboard(QObject* parent = nullptr);
  ~WaylandClipboard() override;

  static bool available();
  ClipboardSnapshot snapshot() const;
  // Offers the text for one paste; textFetched() follows once a client has taken it.
  bool setText(const QString& text);
  // wl-copy offers one type per call: the first type the previous owner offered comes back.
  void restore(const ClipboardSnapshot& snapshot);

 signals:
  void textFetched();

 private:
  void stopServing();
  QPointer<QProcess> serving_;
};

}  // namespace parlwise::uinput
