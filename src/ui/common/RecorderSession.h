#pragma once
// One open key recorder of the shell: listens from open() until the user confirms or presses
// Escape, or until it is closed because its view went away. At most one per session.
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qqmlintegration.h>

#include "foundation/HotkeyConfig.h"

namespace parlwise {
class HotkeyRecorder;
}

namespace parlwise::ui {

class RecorderSession : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("opened by the pages")
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)
  Q_PROPERTY(QString label READ label NOTIFY labelChanged)
 public:
  using Factory = std::function<std::unique_ptr<HotkeyRecorder>()>;
  using Completion = std::function<void(std::optional<HotkeyConfig>)>;

  explicit RecorderSession(Factory factory, QObject* parent = nullptr);
  ~RecorderSession() override;

  // Opens a recorder; one already open is closed first without completing.
  void open(Completion onComplete);
  // Removes the open recorder without completing; true when there was one.
  bool close();

  bool active() const { return recorder_ != nullptr; }
  QString label() const;
  HotkeyRecorder* recorder() const { return recorder_.get(); }

 signals:
  void activeChanged();
  void labelChanged();

 private:
  void finish(std::optional<HotkeyConfig> config);

  Factory factory_;
  std::unique_ptr<HotkeyRecorder> recorder_;
  Completion onComplete_;
};

}  // namespace parlwise::ui
