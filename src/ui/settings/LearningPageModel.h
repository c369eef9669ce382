/*
 * The model keeps references to the services bundled in LearningPageServices, so they must outlive
 * it; their changes come back through the page's own signals, each grouping the properties it
 * refreshes. Contact import is a coroutine guarded by a lifetime token and an in-progress flag,
 * and its outcome stays in plain fields the view reads.
 */
#pragma once
// The Learning page: the style-learning switch, the style profile with its regeneration, the
// writing samples, and the contact names imported from vCard files.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <qqmlintegration.h>

#include "dictation/ReplacementPair.h"
#include "foundation/async/Lifetime.h"

#include <QCoro/QCoroTask>

namespace parlwise {
class HintPromptService;
class LLMService;
class SettingsManager;
class StyleLearningService;
}  // namespace parlwise

namespace parlwise::ui {

// Everything the page reads and writes; the first four members are references, so a copy of the
// bundle shares the same services.
struct LearningPageServices {
  StyleLearningService& styleLearning;
  LLMService& llm;
  SettingsManager& settings;
  HintPromptService& dictionary;
  // The vCard files to import; the page opens a file dialog when empty.
  std::function<void(std::function<void(QStringList)>)> chooseContactFiles;
  // Handed to the contact parser alongside the chosen files.
  QString ownName;
};

class LearningPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(bool enableStyleLearning READ enableStyleLearning WRITE setEnableStyleLearning NOTIFY enableChanged)
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY styleChanged)
  Q_PROPERTY(QString profileSummary READ profileSummary NOTIFY styleChanged)
  Q_PROPERTY(int profileSampleCount READ profileSampleCount NOTIFY styleChanged)
  Q_PROPERTY(bool isGeneratingProfile READ isGeneratingProfile NOTIFY styleChanged)
  Q_PROPERTY(bool canRegenerate READ canRegenerate NOTIFY styleChanged)
  Q_PROPERTY(bool canGenerateFirstProfile READ canGenerateFirstProfile NOTIFY styleChanged)
  Q_PROPERTY(QString regenerateHint READ regenerateHint NOTIFY styleChanged)
  Q_PROPERTY(QVariantList samples READ samples NOTIFY styleChanged)
  Q_PROPERTY(int sampleCount READ sampleCount NOTIFY styleChanged)
  Q_PROPERTY(bool samplesFull READ samplesFull NOTIFY styleChanged)
  Q_PROPERTY(QString sampleTextInput READ sampleTextInput WRITE setSampleTextInput NOTIFY sampleTextInputChanged)
  Q_PROPERTY(int sampleCharacterCount READ sampleCharacterCount NOTIFY sampleTextInputChanged)
  Q_PROPERTY(bool canAddSample READ canAddSample NOTIFY sampleTextInputChanged)
  Q_PROPERTY(bool isImportingContacts READ isImportingContacts NOTIFY contactsChanged)
  Q_PROPERTY(QString contactsError READ contactsError NOTIFY contactsChanged)
  Q_PROPERTY(bool showImportResult READ showImportResult NOTIFY contactsChanged)
  Q_PROPERTY(int contactsImportCount READ contactsImportCount NOTIFY contactsChanged)
  Q_PROPERTY(int totalContactNames READ totalContactNames NOTIFY contactsChanged)
 public:
  // Upper bound, in graphemes, that setSampleTextInput enforces on the draft sample.
  static constexpr int kMaxSampleCharacters = 300;
  static constexpr int kMaxContactNames = 1000;

  explicit LearningPageModel(LearningPageServices services, QObject* parent = nullptr);

  bool enableStyleLearning() const;
  void setEnableStyleLearning(bool on);
  bool hasProfile() const;
  QString profileSummary() const;
  int profileSampleCount() const;
  bool isGeneratingProfile() const;
  bool canRegenerate() const;
  bool canGenerateFirstProfile() const;
  QString regenerateHint() const;
  QVariantList samples() const;
  int sampleCount() const;
  bool samplesFull() const;
  QString sampleTextInput() const { return sampleTextInput_; }
  void setSampleTextInput(const QString& text);
  int sampleCharacterCount() const;
  bool canAddSample() const;
  bool isImportingContacts() const { return isImportingContacts_; }
  QString contactsError() const { return contactsError_; }
  bool showImportResult() const { return showImportResult_; }
  int contactsImportCount() const { return contactsImportCount_; }
  int totalContactNames() const { return totalContactNames_; }

  Q_INVOKABLE void regenerateProfile();
  Q_INVOKABLE void addSampleFromInput();
  Q_INVOKABLE void removeSample(int index);
  Q_INVOKABLE void removeAllSamples();
  Q_INVOKABLE void importContacts();
  Q_INVOKABLE void removeImportedContacts();
  // The import of the chosen files, also what tests drive.
  QCoro::Task<> importContactFiles(QStringList files);

 signals:
  void enableChanged();
  // Fires for sample, profile and generation changes in the style service and for a change of the
  // loaded model, refreshing every style property at once.
  void styleChanged();
  void sampleTextInputChanged();
  // Covers the whole import state: progress, error, result flag and both counts.
  void contactsChanged();

 private:
  void applyImportedPairs(const ReplacementPairs& pairs);
  void loadRegisteredContactCount();

  LearningPageServices services_;
  // The draft sample, already capped; cleared after it is added.
  QString sampleTextInput_;
  // How many names the last import added to the names file; meaningful while showImportResult_ is
  // true.
  int contactsImportCount_ = 0;
  // Size of the names file, read at construction and after each import or removal.
  int totalContactNames_ = 0;
  // Set for the duration of an import and checked to refuse a second one.
  bool isImportingContacts_ = false;
  // Empty unless the last import failed; cleared when a new import starts.
  QString contactsError_;
  bool showImportResult_ = false;
  // Hands out the token the import coroutine checks after resuming.
  Lifetime lifetime_;
};

}  // namespace parlwise::ui
