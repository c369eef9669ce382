#pragma once
// What the overlay and the toast windows show; their QML binds to these.
#include <QObject>
#include <QString>

namespace parlwise {

class AppState;

// The recording overlay: the app state's recording phase, live text and level, plus the mode
// the overlay was shown in. `phase`: 0 idle, 1 recording, 2 transcribing.
class FloatingPanelViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(int phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
  Q_PROPERTY(qreal audioLevel READ audioLevel NOTIFY audioLevelChanged)
 public:
  explicit FloatingPanelViewModel(const AppState& appState, QObject* parent = nullptr);

  QString mode() const { return mode_; }
  int phase() const;
  QString streamingText() const;
  qreal audioLevel() const;

  // "compact" or "streaming". The view passes through no mode on the way, so its content's
  // animations start over as a fresh view's would.
  void present(const QString& mode);

 signals:
  void modeChanged();
  void phaseChanged();
  void streamingTextChanged();
  void audioLevelChanged();

 private:
  const AppState& appState_;
  QString mode_ = QStringLiteral("compact");
};

// The toast: one line of text, optionally after a spinner, in a label of a measured width.
class ToastViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool showSpinner READ showSpinner NOTIFY changed)
  Q_PROPERTY(qreal labelWidth READ labelWidth NOTIFY changed)
 public:
  using QObject::QObject;

  QString text() const { return text_; }
  bool showSpinner() const { return showSpinner_; }
  qreal labelWidth() const { return labelWidth_; }
  void set(const QString& text, bool showSpinner, qreal labelWidth);

 signals:
  void changed();

 private:
  QString text_;
  bool showSpinner_ = false;
  qreal labelWidth_ = 0;
};

}  // namespace parlwise
