/*
 * Holds the developer view's state in plain members that QML reads through properties. Every
 * property that is not CONSTANT notifies through the one `changed` signal, so a single emit makes
 * QML re-read all of their bindings. The three work routines are static coroutines that get a
 * QPointer to the model instead of `this`. A routine still running after the model is destroyed
 * therefore finds that pointer null. Text runs and audio runs each keep their own output, timing
 * numbers and optional error. Their stats lines are formatted from those numbers on every read.
 */
#pragma once
// The developer view of the Gemma 4 model: it owns the one session manager, loads and unloads
// it, runs a text prompt or an audio file through the loaded session and keeps the results.
// Generations and file decoding run on a worker; the view's controls are disabled meanwhile.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <qqmlintegration.h>

#include <QCoro/QCoroTask>
#include <optional>
#include <vector>

#include "gemma4/Gemma4SessionManager.h"

namespace parlwise::gemma4 {

// audioModeText maps `asr` to "asr" and every other value to "ast", so these names double as the
// QML strings.
enum class AudioMode { ast, asr };
enum class ASRLanguage { ja, en, automatic };
enum class ASTLanguage { en, ja, ko, fr, zh };

// The built-in instruction for a mode and its language.
QString builtInInstruction(AudioMode mode, ASRLanguage asr, ASTLanguage ast);
// "prompt=%d · prefill=%.2fs · generate=%.2fs · %.1f tok/s"
QString statisticsText(int64_t promptTokens, double prefill, double generate, double tokensPerSecond);
// User-perceived characters.
int graphemeCount(const QString& text);

// Each Q_PROPERTY getter here is inline or declared below. There is no per-property signal, so a
// setter that changes nothing still costs a full re-read only if it emits `changed`.
class Gemma4VerificationModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Session section
  Q_PROPERTY(int stateKind READ stateKind NOTIFY changed)  // Gemma4SessionManager::Kind
  Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
  Q_PROPERTY(double loadProgressFraction READ loadProgressFraction NOTIFY changed)
  Q_PROPERTY(QString cacheBasePath READ cacheBasePath CONSTANT)
  Q_PROPERTY(QString resourceHint READ resourceHint CONSTANT)
  // Text inference
  Q_PROPERTY(QString system READ system WRITE setSystem NOTIFY changed)
  Q_PROPERTY(QString user READ user WRITE setUser NOTIFY changed)
  Q_PROPERTY(double maxNewTokens READ maxNewTokens WRITE setMaxNewTokens NOTIFY changed)
  Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY changed)
  Q_PROPERTY(QString output READ output NOTIFY changed)
  Q_PROPERTY(QString statsLine READ statsLine NOTIFY changed)
  Q_PROPERTY(QString outputCountText READ outputCountText NOTIFY changed)
  Q_PROPERTY(int userCharCount READ userCharCount NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // Speech
  Q_PROPERTY(bool hasAudioPipeline READ hasAudioPipeline NOTIFY changed)
  Q_PROPERTY(QString encoderWarning READ encoderWarning CONSTANT)
  Q_PROPERTY(QString audioFileName READ audioFileName NOTIFY changed)
  Q_PROPERTY(bool hasSamples READ hasSamples NOTIFY changed)
  Q_PROPERTY(bool isDecoding READ isDecoding NOTIFY changed)
  Q_PROPERTY(QString audioStatsText READ audioStatsText NOTIFY changed)
  Q_PROPERTY(QString audioLoadError READ audioLoadError NOTIFY changed)
  Q_PROPERTY(QString audioMode READ audioModeText WRITE setAudioModeText NOTIFY changed)
  Q_PROPERTY(QString asrLanguage READ asrLanguageText WRITE setAsrLanguageText NOTIFY changed)
  Q_PROPERTY(QString astTargetLanguage READ astLanguageText WRITE setAstLanguageText NOTIFY changed)
  Q_PROPERTY(QString customInstruction READ customInstruction WRITE setCustomInstruction NOTIFY changed)
  Q_PROPERTY(bool useCustomInstruction READ useCustomInstruction WRITE setUseCustomInstruction NOTIFY changed)
  Q_PROPERTY(QString instruction READ instruction NOTIFY changed)
  Q_PROPERTY(QString builtInInstructionText READ builtInInstructionText NOTIFY changed)
  Q_PROPERTY(double asrMaxNewTokens READ asrMaxNewTokens WRITE setAsrMaxNewTokens NOTIFY changed)
  Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY changed)
  Q_PROPERTY(QString asrOutput READ asrOutput NOTIFY changed)
  Q_PROPERTY(QString asrStatsLine READ asrStatsLine NOTIFY changed)
  Q_PROPERTY(QString asrErrorMessage READ asrErrorMessage NOTIFY changed)

 public:
  explicit Gemma4VerificationModel(QObject* parent = nullptr);
  Gemma4VerificationModel(Gemma4ResourceLocator locator, QObject* parent);

  // Returns the model's own manager by reference; the manager is a member, so it lives exactly as
  // long as the model.
  Gemma4SessionManager& manager() { return manager_; }

  Q_INVOKABLE void initializeSession();
  Q_INVOKABLE void unloadSession();
  Q_INVOKABLE void runGenerate();
  Q_INVOKABLE void chooseAudioFile();
  Q_INVOKABLE void loadAudio(const QString& path);
  Q_INVOKABLE void runTranscription();
  void resetTextOutputs();

  // QML sees the enumerator's underlying value of Gemma4SessionManager::Kind, so the QML side must
  // use the same numbering as that enum.
  int stateKind() const { return int(manager_.stateKind()); }
  QString stateText() const { return manager_.stateText(); }
  double loadProgressFraction() const { return manager_.loadProgressFraction(); }
  QString cacheBasePath() const;
  // The static overload lets a caller get the hint for any directory without a model; this one
  // just feeds it the model's cache path.
  QString resourceHint() const { return resourceHint(cacheBasePath()); }
  // Where each file goes below `baseDir` and how a developer comes by it.
  static QString resourceHint(const QString& baseDir);

  QString system() const { return system_; }
  void setSystem(const QString& v);
  QString user() const { return user_; }
  void setUser(const QString& v);
  double maxNewTokens() const { return maxNewTokens_; }
  void setMaxNewTokens(double v);
  bool isGenerating() const { return isGenerating_; }
  QString output() const { return output_; }
  // Nothing is cached: the line is rebuilt from the four stored numbers on each read, so it
  // follows them as soon as `changed` fires.
  QString statsLine() const { return statisticsText(promptTokens_, prefillSec_, generateSec_, tokensPerSec_); }
  QString outputCountText() const;
  // Counts with graphemeCount rather than QString::size(), which would count UTF-16 code units.
  int userCharCount() const { return graphemeCount(user_); }
  // A missing error reads as an empty string, so QML cannot tell "no error" from an empty message
  // and should test for emptiness only.
  QString errorMessage() const { return errorMessage_.value_or(QString()); }

  bool hasAudioPipeline() const;
  QString encoderWarning() const;
  QString audioFileName() const;
  // Tests has_value, not emptiness: a decoding that produced zero samples still counts as having
  // samples.
  bool hasSamples() const { return audioSamples_.has_value(); }
  bool isDecoding() const { return isDecoding_; }
  QString audioStatsText() const;
  QString audioLoadError() const { return audioLoadError_.value_or(QString()); }
  QString audioModeText() const { return audioMode_ == AudioMode::asr ? "asr" : "ast"; }
  void setAudioModeText(const QString& v);
  QString asrLanguageText() const;
  void setAsrLanguageText(const QString& v);
  QString astLanguageText() const;
  void setAstLanguageText(const QString& v);
  QString customInstruction() const { return customInstruction_; }
  void setCustomInstruction(const QString& v);
  bool useCustomInstruction() const { return useCustomInstruction_; }
  void setUseCustomInstruction(bool v);
  // With the custom switch on, the custom text is used even when it is empty; it never falls back
  // to the built-in instruction.
  QString instruction() const { return useCustomInstruction_ ? customInstruction_ : builtInInstructionText(); }
  // Recomputed on each read from the mode and both languages; all three are passed whatever the
  // mode.
  QString builtInInstructionText() const { return builtInInstruction(audioMode_, asrLanguage_, astTargetLanguage_); }
  double asrMaxNewTokens() const { return asrMaxNewTokens_; }
  void setAsrMaxNewTokens(double v);
  bool isTranscribing() const { return isTranscribing_; }
  QString asrOutput() const { return asrOutput_; }
  QString asrStatsLine() const { return statisticsText(asrPromptTokens_, asrPrefillSec_, asrGenerateSec_, asrTokensPerSec_); }
  QString asrErrorMessage() const { return asrErrorMessage_.value_or(QString()); }

 signals:
  void changed();

 private:
  // The task takes its inputs by value, so they live in the coroutine frame. The shared_ptr copy
  // keeps the session alive for the whole task, even if the manager lets go of its own reference
  // meanwhile.
  static QCoro::Task<> generateTask(QPointer<Gemma4VerificationModel> self, std::shared_ptr<Gemma4Session> session,
                                    std::optional<QString> system, QString user, int64_t budget);
  // The samples vector is a copy in the coroutine frame, so choosing another file while
  // transcribing does not change the audio being processed.
  static QCoro::Task<> transcribeTask(QPointer<Gemma4VerificationModel> self, std::shared_ptr<Gemma4Session> session,
                                      std::vector<float> samples, QString instruction, int64_t budget);
  // Carries the request number it was started with, to be compared with decodeRequest_ when it
  // finishes.
  static QCoro::Task<> decodeTask(QPointer<Gemma4VerificationModel> self, QString path, uint64_t request);

  Gemma4SessionManager manager_;
  QString system_, user_;
  // Double rather than an integer because the property is a QML number; the tasks take an int64_t
  // budget.
  double maxNewTokens_ = 128;
  bool isGenerating_ = false;
  QString output_;
  int64_t promptTokens_ = 0, generatedCount_ = 0;
  double prefillSec_ = 0, generateSec_ = 0, tokensPerSec_ = 0;
  std::optional<QString> errorMessage_;

  std::optional<QString> audioURL_;
  std::optional<std::vector<float>> audioSamples_;
  double audioDuration_ = 0;
  std::optional<QString> audioLoadError_;
  AudioMode audioMode_ = AudioMode::asr;
  ASRLanguage asrLanguage_ = ASRLanguage::ja;
  ASTLanguage astTargetLanguage_ = ASTLanguage::en;
  QString customInstruction_;
  bool useCustomInstruction_ = false;
  double asrMaxNewTokens_ = 128;
  bool isTranscribing_ = false, isDecoding_ = false;
  uint64_t decodeRequest_ = 0;  // the newest file choice; older decodings are dropped
  QString asrOutput_;
  double asrPrefillSec_ = 0, asrGenerateSec_ = 0, asrTokensPerSec_ = 0;
  int64_t asrPromptTokens_ = 0;
  std::optional<QString> asrErrorMessage_;
};

}  // namespace parlwise::gemma4
