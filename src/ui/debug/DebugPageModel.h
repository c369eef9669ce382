/*
 * Declares the QML-facing model behind the page. Each Q_PROPERTY reads through a getter, and the
 * properties are grouped under eight notify signals, so one emit refreshes a whole section. The
 * benchmark and keigo lists and flags live in the shared DebugPageState held by state_. The preset
 * choice, test input and hint words live only in this object and go away with it. The outside
 * services arrive once, through DebugPageServices, at construction.
 */
#pragma once
// The Debug page: developer switches, the language-model benchmark, the two 46-language
// self-tests and the business-style check. The runs' state is shared with the runs, which
// finish on their own when the page is left.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <qqmlintegration.h>

#include "ui/debug/DebugRuns.h"

namespace parlwise {
// These are only named here: the services are held by reference, so their full types are needed
// only where they are used.
class AppState;
class ASRBenchmarkService;
class LLMService;
class SettingsManager;
}  // namespace parlwise

namespace parlwise::ui {

// Bundles what the model needs from the rest of the application; the four reference members must
// stay valid for as long as the model that copies this struct.
struct DebugPageServices {
  SettingsManager& settings;
  LLMService& llm;
  ASRBenchmarkService& asr;
  AppState& appState;
  std::function<void()> onRestartOnboarding;
  // Shows a folder in the file manager.
  std::function<void(const QString&)> revealFolder;
  // The runs' state; a new one when not given.
  std::shared_ptr<DebugPageState> state = {};
};

// QML can read and call into it but never instantiate it, so each instance comes from C++ with its
// services already bound.
class DebugPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QString loadedModelText READ loadedModelText NOTIFY modelChanged)
  Q_PROPERTY(bool hasModel READ hasModel NOTIFY modelChanged)
  Q_PROPERTY(bool showArchivedModels READ showArchivedModels WRITE setShowArchivedModels NOTIFY togglesChanged)
  Q_PROPERTY(bool useSpeculativeDecoding READ useSpeculativeDecoding WRITE setUseSpeculativeDecoding NOTIFY togglesChanged)
  Q_PROPERTY(QString archivedModelsCaption READ archivedModelsCaption CONSTANT)
  Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
  Q_PROPERTY(int selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY inputsChanged)
  Q_PROPERTY(QString testInput READ testInput WRITE setTestInput NOTIFY inputsChanged)
  Q_PROPERTY(QString testInputCountText READ testInputCountText NOTIFY inputsChanged)
  Q_PROPERTY(QString hintWords READ hintWords WRITE setHintWords NOTIFY inputsChanged)
  Q_PROPERTY(QString hintWordCountText READ hintWordCountText NOTIFY inputsChanged)
  Q_PROPERTY(QString activeOptions READ activeOptions NOTIFY optionsChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY benchmarkChanged)
  Q_PROPERTY(QVariantList benchmarkRows READ benchmarkRows NOTIFY benchmarkChanged)
  Q_PROPERTY(bool multilingualRunning READ multilingualRunning NOTIFY multilingualChanged)
  Q_PROPERTY(int multilingualProgressIndex READ multilingualProgressIndex NOTIFY multilingualChanged)
  Q_PROPERTY(int multilingualProgressTotal READ multilingualProgressTotal NOTIFY multilingualChanged)
  Q_PROPERTY(QVariantMap multilingualPassRate READ multilingualPassRate NOTIFY multilingualChanged)
  Q_PROPERTY(QVariantList multilingualRows READ multilingualRows NOTIFY multilingualChanged)
  Q_PROPERTY(QString asrEngineLabel READ asrEngineLabel NOTIFY asrChanged)
  Q_PROPERTY(QString ttsModel READ ttsModel NOTIFY asrChanged)
  Q_PROPERTY(int sampleCount READ sampleCount NOTIFY asrChanged)
  Q_PROPERTY(int asrPhase READ asrPhase NOTIFY asrChanged)
  Q_PROPERTY(int asrProgressIndex READ asrProgressIndex NOTIFY asrChanged)
  Q_PROPERTY(int asrProgressTotal READ asrProgressTotal NOTIFY asrChanged)
  Q_PROPERTY(QString asrStatusMessage READ asrStatusMessage NOTIFY asrChanged)
  Q_PROPERTY(bool canRunASRTests READ canRunASRTests NOTIFY asrChanged)
  Q_PROPERTY(QVariantMap asrPassRate READ asrPassRate NOTIFY asrChanged)
  Q_PROPERTY(QVariantList asrRows READ asrRows NOTIFY asrChanged)
  Q_PROPERTY(bool isKeigoVerifying READ isKeigoVerifying NOTIFY keigoChanged)
  Q_PROPERTY(QVariantMap keigoPassRate READ keigoPassRate NOTIFY keigoChanged)
  Q_PROPERTY(QVariantList keigoRows READ keigoRows NOTIFY keigoChanged)

 public:
  // Takes the services by value; the references inside still point at the caller's objects.
  explicit DebugPageModel(DebugPageServices services, QObject* parent = nullptr);

  QString loadedModelText() const;
  bool hasModel() const;

  bool showArchivedModels() const;
  void setShowArchivedModels(bool on);
  bool useSpeculativeDecoding() const;
  void setUseSpeculativeDecoding(bool on);
  QString archivedModelsCaption() const;
  Q_INVOKABLE void restartOnboarding();

  QStringList presetNames() const;
  // The inline getters return the model's own copies. The setters share inputsChanged with the two
  // count texts, so those texts refresh together with the values they count.
  int selectedPreset() const { return selectedPreset_; }
  void setSelectedPreset(int index);
  QString testInput() const { return testInput_; }
  void setTestInput(const QString& text);
  QString testInputCountText() const;
  QString hintWords() const { return hintWords_; }
  void setHintWords(const QString& text);
  QString hintWordCountText() const;
  QString activeOptions() const;
  bool isRunning() const;
  QVariantList benchmarkRows() const;
  Q_INVOKABLE void runBenchmark();
  Q_INVOKABLE void copyBenchmarkReport(int row);
  Q_INVOKABLE void copyAllBenchmarkReports();
  Q_INVOKABLE void clearBenchmarkResults();

  bool multilingualRunning() const;
  int multilingualProgressIndex() const;
  int multilingualProgressTotal() const;
  QVariantMap multilingualPassRate() const;
  QVariantList multilingualRows() const;
  Q_INVOKABLE void runMultilingualTest();
  Q_INVOKABLE void clearMultilingualResults();

  QString asrEngineLabel() const;
  QString ttsModel() const;
  int sampleCount() const;
  int asrPhase() const;
  int asrProgressIndex() const;
  int asrProgressTotal() const;
  QString asrStatusMessage() const;
  bool canRunASRTests() const;
  QVariantMap asrPassRate() const;
  QVariantList asrRows() const;
  Q_INVOKABLE void generateSamples(bool overwrite);
  Q_INVOKABLE void runASRTests();
  Q_INVOKABLE void clearASRResults();
  Q_INVOKABLE void revealSamplesFolder();

  bool isKeigoVerifying() const;
  QVariantMap keigoPassRate() const;
  QVariantList keigoRows() const;
  Q_INVOKABLE void runKeigoVerification();
  Q_INVOKABLE void copyKeigoResult(int row);
  Q_INVOKABLE void copyAllKeigoResults();
  Q_INVOKABLE void clearKeigoResults();

  // Hands out the shared pointer so another owner can keep the runs' state, and any run still
  // writing into it, alive after this model is destroyed.
  const std::shared_ptr<DebugPageState>& state() const { return state_; }

 signals:
  // Each signal below covers a group of properties: emitting one makes QML re-read every property
  // that names it as NOTIFY, e.g. benchmarkChanged refreshes both isRunning and benchmarkRows.
  void modelChanged();
  void togglesChanged();
  void inputsChanged();
  void optionsChanged();
  void benchmarkChanged();
  void multilingualChanged();
  void asrChanged();
  void keigoChanged();

 private:
  // Holds the services copied at construction, including their references into the application.
  DebugPageServices services_;
  // Shared with any runs started from this page, which hold their own pointer to it.
  std::shared_ptr<DebugPageState> state_;
  // Index into presetNames; starts at the first preset.
  int selectedPreset_ = 0;
  QString testInput_;
  QString hintWords_;
};

}  // namespace parlwise::ui
