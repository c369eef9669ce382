/*
 * Backs the General settings page for QML. Free helpers build the sound menu, the screen rows and
 * the lookup of a sound-settings program, and GeneralPageModel exposes them as properties. The
 * model keeps only two values of its own: the default microphone's description and the message
 * from the last attempt to open sound settings. It emits a change signal only when one of them
 * really changes. The screen list is rebuilt on every read, and the screen signals only tell the
 * view to read it again.
 */
#include "ui/settings/GeneralPageModel.h"

#include <QAudioDevice>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QProcess>
#include <QScreen>
#include <QSoundEffect>
#include <QStandardPaths>

#include "dictation/RecordingSoundPlayer.h"
#include "foundation/SettingsManager.h"

namespace parlwise::ui {

const QStringList& soundNames() {
  static const QStringList names{"Basso", "Blow",  "Bottle", "Frog",   "Funk",      "Glass", "Hero",
                                 "Morse", "Ping",  "Pop",    "Purr",   "Sosumi",    "Submarine", "Tink"};
  return names;
}

QList<ScreenChoice> screenChoices(const QList<QScreen*>& screens) {
  QList<ScreenChoice> out;
  for (int i = 0; i < screens.size(); ++i) {
    const QScreen* screen = screens[i];
    // A screen with an empty name gets "0" as its value.
    const QString id = screen->name().isEmpty() ? QStringLiteral("0") : screen->name();
    // The model name is preferred, and the screen name is used when the model is empty. With two
    // screens whose models are "A" and "B", the names are "A (1)" and "B (2)". A single screen
    // gets no number.
    QString name = screen->model().isEmpty() ? screen->name() : screen->model();
    if (screens.size() > 1) name += QStringLiteral(" (%1)").arg(i + 1);
    out.append({id, name});
  }
  return out;
}

// Candidates are tried in order, and the first one for which `which` returns a non-empty path
// wins. The returned program is that path, not the bare name.
std::optional<SoundSettingsCommand> findSoundSettings(const std::function<QString(const QString&)>& which) {
  static const QList<SoundSettingsCommand> candidates{
      {QStringLiteral("pavucontrol"), {}},
      {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
      {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}},
  };
  for (const auto& c : candidates) {
    const QString path = which(c.program);
    if (!path.isEmpty()) return SoundSettingsCommand{path, c.arguments};
  }
  return std::nullopt;
}

GeneralPageModel::GeneralPageModel(SettingsManager& settings, QObject* parent)
    : QObject(parent), settings_(settings), devices_(new QMediaDevices(this)) {
  // Read once here so the property has a value before any device change arrives.
  refreshMicrophoneName();
  // Plugging a microphone in or out while the page is shown.
  connect(devices_, &QMediaDevices::audioInputsChanged, this, &GeneralPageModel::refreshMicrophoneName);
  // The cast yields null when the application is not a QGuiApplication; then screen changes are
  // never signalled.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::screenAdded, this, &GeneralPageModel::screensChanged);
    connect(app, &QGuiApplication::screenRemoved, this, &GeneralPageModel::screensChanged);
  }
}

GeneralPageModel::~GeneralPageModel() = default;

QObject* GeneralPageModel::settingsObject() const { return &settings_; }

void GeneralPageModel::refreshMicrophoneName() {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  // With no input device the name is empty.
  const QString name = device.isNull() ? QString() : device.description();
  // Unchanged names emit nothing, so repeated device notifications cost the view no redraw.
  if (name == currentMicrophoneName_) return;
  currentMicrophoneName_ = name;
  emit currentMicrophoneNameChanged();
}

QVariantList GeneralPageModel::screens() const {
  QVariantList out;
  for (const auto& c : screenChoices(QGuiApplication::screens()))
    out.append(QVariantMap{{QStringLiteral("identifier"), c.identifier}, {QStringLiteral("name"), c.name}});
  return out;
}

QVariantList GeneralPageModel::retentionChoices() const {
  const QList<std::pair<QString, int>> rows{
      {tr("30 days"), 30}, {tr("90 days"), 90}, {tr("1 year"), 365}, {tr("Unlimited"), 0}};
  QVariantList out;
  for (const auto& [label, days] : rows)
    out.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("days"), days}});
  return out;
}

void GeneralPageModel::openSoundSettings() {
  const auto command = findSoundSettings([](const QString& p) { return QStandardPaths::findExecutable(p); });
  const QString message =
      command && QProcess::startDetached(command->program, command->arguments)
          ? QString()
          : tr("No sound settings application was found. Open your desktop's sound settings to choose the "
               "microphone.");
  // Failing twice in a row emits once; a later successful start clears the message.
  if (message == soundSettingsMessage_) return;
  soundSettingsMessage_ = message;
  emit soundSettingsMessageChanged();
}

void GeneralPageModel::previewSound(const QString& name) {
  // A name we don't ship plays nothing and says nothing.
  const auto source = RecordingSoundPlayer::soundSource(name);
  if (!source) return;
  // One effect, created on first use and owned by the model, is reused. A new source replaces the
  // preview still playing.
  if (!preview_) preview_ = new QSoundEffect(this);
  preview_->setSource(QUrl(*source));
  preview_->play();
}

}  // namespace parlwise::ui
