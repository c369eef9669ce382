#pragma once
// The Models page: the mode picker and what choosing a mode does, the storage figures and
// deletions, the speech and text-formatting model lists with their downloads and loads, the
// text-formatting options, "Add to Presets", the prompt-edit warning and the diagnosis
// wizard. The window makes one each time the section is shown; the page state starts afresh.
// Tasks the page starts run to their end after it is gone and touch it only while it lives.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qqmlintegration.h>

#include "foundation/Modes.h"
#include "coordination/MLXEngineCoordinator.h"
#include "ui/models/ModelRowPresentation.h"
#include "ui/models/ModelStorage.h"

namespace parlwise {
class SettingsManager;
class AppState;
class ASRBenchmarkService;
class LLMService;
class TextRefinementProvider;
}  // namespace parlwise

namespace parlwise::ui {

class ModelDiagnosticModel;

struct ModelsPageServices {
  SettingsManager& settings;
  AppState& appState;
  ASRBenchmarkService& asr;
  LLMService& llm;
  MLXEngineCoordinator& coordinator;
  // The system language model; its row shows while it is available.
  TextRefinementProvider* systemModel = nullptr;
  // Opens a file with the application the desktop assigns to it.
  std::function<void(const QString& path)> openFile;
};

// The mode's defaults as this platform writes them (no speech analyser here).
struct ModeDefaults {
  QString asrEngine;
  QString asrModelName;
  std::optional<QString> llmModelID;  // none: not written
  bool useLLMRefinement = false;
};
ModeDefaults modeDefaults(AppMode mode);
// The required models of the mode that are not on disk, in their order.
QStringList missingModelsForMode(AppMode mode);
// What the retry event says of a failed download: a category, never the message itself.
QString downloadErrorCategory(const std::optional<QString>& error);

// Shows the coordinator's memory question as its "Insufficient Memory" alert while it exists.
class ModelsSettingsModel : public QObject, public MemoryQuestionPresenter {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QVariantList modeRows READ modeRows NOTIFY changed)
  Q_PROPERTY(bool isDevelopMode READ isDevelopMode NOTIFY changed)
  Q_PROPERTY(bool usesOwnSpeechEngine READ usesOwnSpeechEngine NOTIFY changed)
  Q_PROPERTY(QVariantMap storage READ storage NOTIFY changed)
  Q_PROPERTY(QVariantMap alerts READ alerts NOTIFY changed)
  Q_PROPERTY(bool isASRSectionExpanded READ isASRSectionExpanded WRITE setASRSectionExpanded NOTIFY changed)
  Q_PROPERTY(bool isLLMSectionExpanded READ isLLMSectionExpanded WRITE setLLMSectionExpanded NOTIFY changed)
  Q_PROPERTY(QString asrError READ asrError NOTIFY changed)
  Q_PROPERTY(bool originalSelected READ originalSelected NOTIFY changed)
  Q_PROPERTY(QVariantList speechRows READ speechRows NOTIFY changed)
  Q_PROPERTY(bool useLLMRefinement READ useLLMRefinement WRITE setUseLLMRefinement NOTIFY changed)
  Q_PROPERTY(QString llmLoadError READ llmLoadError NOTIFY changed)
  Q_PROPERTY(bool showSystemModelRow READ showSystemModelRow NOTIFY changed)
  Q_PROPERTY(QVariantList llmRows READ llmRows NOTIFY changed)
  Q_PROPERTY(QVariantMap options READ options NOTIFY changed)
  Q_PROPERTY(QVariantList targetLanguageOptions READ targetLanguageOptions CONSTANT)
  Q_PROPERTY(bool canAddPreset READ canAddPreset NOTIFY changed)
  Q_PROPERTY(QString presetLimitCaption READ presetLimitCaption NOTIFY changed)
  Q_PROPERTY(QObject* diagnostic READ diagnostic NOTIFY changed)

 public:
  static constexpr int kMaxPresets = 10;

  explicit ModelsSettingsModel(ModelsPageServices services, QObject* parent = nullptr);
  ~ModelsSettingsModel() override;

  // --- mode selection
  QVariantList modeRows() const;
  AppMode currentMode() const;
  bool isDevelopMode() const;
  bool usesOwnSpeechEngine() const;
  bool isModeTaskRunning() const { return modeTaskRunning_; }
  std::optional<AppMode> pendingMode() const { return pendingMode_; }
  Q_INVOKABLE void tapMode(int index);
  void selectMode(AppMode mode);
  void applyMode(AppMode mode);
  Q_INVOKABLE void confirmModeDownload();
  Q_INVOKABLE void cancelModeDownload();
  Q_INVOKABLE void answerMemoryQuestion(bool unload);
  bool presentMemoryQuestion(std::shared_ptr<const MemoryConfirmation> question) override;

  // --- storage
  QVariantMap storage() const;
  const ModelStorage& modelStorage() const { return storage_; }
  Q_INVOKABLE void requestDelete(const QString& modelID);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void requestDeleteAllASR();
  Q_INVOKABLE void confirmDeleteAllASR();
  Q_INVOKABLE void requestDeleteAllLLM();
  Q_INVOKABLE void confirmDeleteAllLLM();
  Q_INVOKABLE void dismissAlerts();

  QVariantMap alerts() const;

  // --- speech models
  bool isASRSectionExpanded() const { return isASRSectionExpanded_; }
  void setASRSectionExpanded(bool expanded);
  QString asrError() const;
  bool originalSelected() const;
  QVariantList speechRows() const;
  QString loadingASRModelID() const { return loadingASRModelID_; }
  Q_INVOKABLE void clickOriginal();
  Q_INVOKABLE void tapSpeechStatus(const QString& modelID);
  Q_INVOKABLE void confirmASRChange();
  Q_INVOKABLE void retryASRLoad();
  Q_INVOKABLE void downloadSpeechModel(const QString& modelID);
  Q_INVOKABLE void cancelSpeechDownload(const QString& modelID);
  Q_INVOKABLE void retrySpeechDownload(const QString& modelID);
  void selectASRModel(const QString& modelID);

  // --- text formatting models
  bool isLLMSectionExpanded() const { return isLLMSectionExpanded_; }
  void setLLMSectionExpanded(bool expanded);
  bool useLLMRefinement() const;
  void setUseLLMRefinement(bool on);
  QString llmLoadError() const;
  bool showSystemModelRow() const;
  QVariantList llmRows() const;
  Q_INVOKABLE void tapLLMStatus(const QString& modelID);
  Q_INVOKABLE void retryLLMLoad();
  Q_INVOKABLE void downloadLLMModel(const QString& modelID);
  Q_INVOKABLE void cancelLLMDownload(const QString& modelID);
  Q_INVOKABLE void retryLLMDownload(const QString& modelID);

  // --- options, presets, prompt
  QVariantMap options() const;
  QVariantList targetLanguageOptions() const;
  Q_INVOKABLE void setOption(const QString& name, const QVariant& value);
  bool canAddPreset() const;
  QString presetLimitCaption() const;
  Q_INVOKABLE void addCurrentSettingsAsPreset();
  Q_INVOKABLE void requestPromptEdit();
  Q_INVOKABLE void openPromptEditor();

  // --- diagnosis
  QObject* diagnostic() const;
  Q_INVOKABLE void openDiagnostic();
  Q_INVOKABLE void closeDiagnostic();
  void applyDiagnosis(AppMode mode, bool keigo);

 signals:
  void changed();

 private slots:
  void refresh();

 private:
  void refreshAfterListingsExpire();
  void watch(QObject* source);
  void watchDownloadTasks();
  void startModeTask(AppMode mode);
  void startASRLoad(const QString& modelID, ASREngine engine);
  void startLLMLoad(const QString& modelID);
  void switchToBuiltInEngine(const QString& engineID);
  void askOrSelectASR(const QString& modelID);
  // "Model load failed: …" on the row of the model whose last load failed, while it is not loaded.
  std::optional<QString> speechLoadFailureText(const QString& modelID, const ModelRowInput& row) const;

  ModelsPageServices s_;
  ModelStorage storage_;
  // Page state, fresh at every showing.
  bool showASRChangeAlert_ = false;
  QString pendingASRModelID_;
  QString loadingASRModelID_;
  bool showDeleteConfirm_ = false;
  QString pendingDeleteModelID_;
  bool showDeleteAllASRConfirm_ = false;
  bool showDeleteAllLLMConfirm_ = false;
  bool showModeDownloadAlert_ = false;
  std::optional<AppMode> pendingMode_;
  bool modeTaskRunning_ = false;
  bool showPromptEditAlert_ = false;
  bool isASRSectionExpanded_ = true;
  bool isLLMSectionExpanded_ = true;
  QPointer<ModelDiagnosticModel> diagnostic_;
  bool refreshQueued_ = false;
  QSet<QObject*> watchedTasks_;
};

}  // namespace parlwise::ui
