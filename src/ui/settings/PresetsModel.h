#pragma once
// The Presets page: the user's model presets in cycling order, the active one marked; a tap
// applies one, the pencil renames it in place, the handle reorders, the trash deletes it.
#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QUuid>
#include <QVariantList>
#include <algorithm>
#include <functional>
#include <optional>
#include <qqmlintegration.h>

#include "foundation/ModelPreset.h"

namespace parlwise {
class SettingsManager;
class AppState;
class PresetSwitchService;
}  // namespace parlwise

namespace parlwise::ui {

// The list's move: the items at `sources` go, in their order, to `destination`, which counts
// positions in the list before the move (so "after the last item" is size()).
template <typename T>
QList<T> movedItems(const QList<T>& list, QList<int> sources, int destination) {
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  QList<T> moving, rest;
  for (int i = 0; i < list.size(); ++i) (sources.contains(i) ? moving : rest).append(list[i]);
  const int before = int(std::count_if(sources.begin(), sources.end(), [&](int s) { return s < destination; }));
  const int at = std::clamp(destination - before, 0, int(rest.size()));
  for (int i = 0; i < moving.size(); ++i) rest.insert(at + i, moving[i]);
  return rest;
}

QString asrSummary(const ModelPreset& preset);
QString llmSummary(const ModelPreset& preset);
QString optionsSummary(const ModelPreset& preset);

// One row of the page as the view shows it.
struct PresetRow {
  QUuid id;
  QString name;
  bool active = false;
  bool editing = false;
  QString asr;
  QString llm;
  QString options;
  bool operator==(const PresetRow&) const = default;
};

// The rows as a list model. An update that keeps the presets and their order changes only the
// roles that differ, so a row being typed into keeps its field, its focus and its cursor.
class PresetRows : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { nameRole = Qt::UserRole + 1, activeRole, editingRole, asrRole, llmRole, optionsRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  const QList<PresetRow>& rows() const { return rows_; }
  void update(const QList<PresetRow>& rows);

 private:
  QList<PresetRow> rows_;
};

class PresetsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QAbstractItemModel* rows READ rowsModel CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY rowsChanged)
  Q_PROPERTY(bool isPresetSwitching READ isPresetSwitching NOTIFY rowsChanged)
  Q_PROPERTY(bool showDeleteAlert READ showDeleteAlert NOTIFY deleteAlertChanged)
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deleteAlertChanged)
 public:
  using SwitchServiceAccess = std::function<PresetSwitchService&()>;
  PresetsModel(SettingsManager& settings, AppState& appState, SwitchServiceAccess presetSwitch,
               QObject* parent = nullptr);

  const QList<PresetRow>& rows() const { return rows_.rows(); }
  QAbstractItemModel* rowsModel() { return &rows_; }
  int count() const { return int(rows_.rows().size()); }
  bool isPresetSwitching() const;
  bool showDeleteAlert() const { return showDeleteAlert_; }
  QString deleteMessage() const;

  Q_INVOKABLE void apply(int index);
  Q_INVOKABLE void toggleEditing(int index);
  Q_INVOKABLE void endEditing();
  Q_INVOKABLE void rename(int index, const QString& name);
  Q_INVOKABLE void move(int from, int destination);
  Q_INVOKABLE void requestDelete(int index);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();

 signals:
  void rowsChanged();
  void deleteAlertChanged();

 private:
  void refresh();

  SettingsManager& settings_;
  AppState& appState_;
  SwitchServiceAccess presetSwitch_;
  std::optional<QUuid> editingPresetID_;
  std::optional<int> pendingDeleteIndex_;
  bool showDeleteAlert_ = false;
  PresetRows rows_;
};

}  // namespace parlwise::ui
