#pragma once
// The Replacement page: the editor's copy of the dictation pipeline's replacement dictionary.
// Every change goes to the dictionary service, then the copy is reloaded; import and export
// use the dictionary file's own Markdown format through the service's reader and writer.
#include <QObject>
#include <QUuid>
#include <QVariantList>
#include <optional>
#include <qqmlintegration.h>

#include "dictation/ReplacementPair.h"

namespace parlwise {
class SettingsManager;
class HintPromptService;
}  // namespace parlwise

namespace parlwise::ui {

class ReplacementEditorModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
  Q_PROPERTY(int count READ count NOTIFY entriesChanged)
  Q_PROPERTY(bool isAddingEntry READ isAddingEntry NOTIFY addingChanged)
  Q_PROPERTY(QString newSource MEMBER newSource_ NOTIFY addingChanged)
  Q_PROPERTY(QString newTarget MEMBER newTarget_ NOTIFY addingChanged)
  Q_PROPERTY(QString editingID READ editingID NOTIFY editingChanged)
  Q_PROPERTY(QString editSource MEMBER editSource_ NOTIFY editingChanged)
  Q_PROPERTY(QString editTarget MEMBER editTarget_ NOTIFY editingChanged)
  Q_PROPERTY(bool enableReplacement READ enableReplacement WRITE setEnableReplacement NOTIFY enableReplacementChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
 public:
  ReplacementEditorModel(SettingsManager& settings, HintPromptService& dictionary, QObject* parent = nullptr);

  QVariantList entries() const;
  int count() const { return int(entries_.size()); }
  bool isAddingEntry() const { return isAddingEntry_; }
  QString editingID() const { return editingID_ ? editingID_->toString() : QString(); }
  bool enableReplacement() const;
  void setEnableReplacement(bool on);
  QString errorText() const { return errorText_; }

  Q_INVOKABLE void loadEntries();
  Q_INVOKABLE void startAdding();
  Q_INVOKABLE void addEntry();
  Q_INVOKABLE void cancelAdding();
  Q_INVOKABLE void startEditing(int row);
  Q_INVOKABLE void saveEdit();
  Q_INVOKABLE void cancelEditing();
  Q_INVOKABLE void removeEntry(int row);
  Q_INVOKABLE void sortEntries(bool ascending);
  Q_INVOKABLE void deleteAllEntries();
  // Show a file dialog; the chosen file is read or written as below.
  Q_INVOKABLE void importMarkdown();
  Q_INVOKABLE void exportMarkdown();
  // Whether "Save" is enabled for these field texts.
  Q_INVOKABLE static bool canSave(const QString& source, const QString& target);

  // Merges the pairs of a Markdown file into the dictionary; an unreadable file changes nothing.
  void importFrom(const QString& path);
  // Writes the dictionary's pairs to `path` atomically; a failure writes nothing.
  bool exportTo(const QString& path) const;

 signals:
  void entriesChanged();
  void addingChanged();
  void editingChanged();
  void enableReplacementChanged();
  void errorTextChanged();
  // The add row's "Before" field takes the keyboard focus.
  void focusNewSource();

 private:
  struct Entry {
    QUuid id;
    ReplacementPair pair;
  };
  // Runs a change of the dictionary; a pair the file cannot hold is reported, not dropped silently.
  template <typename F>
  void change(F&& f);

  SettingsManager& settings_;
  HintPromptService& dictionary_;
  QList<Entry> entries_;
  bool isAddingEntry_ = false;
  QString newSource_, newTarget_;
  std::optional<QUuid> editingID_;
  QString editSource_, editTarget_;
  QString errorText_;
};

}  // namespace parlwise::ui
