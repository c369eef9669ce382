/*
 * Backs a view for trying out the model. It forwards load and unload to its own session manager,
 * relays that manager's three signals as one changed signal, and runs text generation, audio
 * transcription or translation, and audio file decoding as coroutines whose blocking work goes to
 * a worker. Each task holds a QPointer to the model and the session's shared pointer, so the
 * session stays alive through a run even after unload, and results are dropped if the model is
 * gone. Text and audio runs exclude each other through isGenerating_ and isTranscribing_, while a
 * newer file decode supersedes an older one through a request counter.
 */
#include "gemma4/ui/Gemma4VerificationModel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <cmath>

#include "foundation/async/Worker.h"
#include "gemma4/Gemma4AudioFile.h"
#include "gemma4/Gemma4MelExtractor.h"
#include "gemma4/Gemma4Session.h"

namespace parlwise::gemma4 {
namespace {

// Slider values: whole multiples of 16 from 16 to 256.
double budgetStep(double v) { return std::clamp(std::round(v / 16) * 16, 16.0, 256.0); }

QString describe(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// The ASR language is used only in asr mode and the AST language in every other mode; the unused
// one is ignored. The empty return is reached only for a value outside the listed enumerators.
QString builtInInstruction(AudioMode mode, ASRLanguage asr, ASTLanguage ast) {
  if (mode == AudioMode::asr) {
    switch (asr) {
      case ASRLanguage::ja: return QString::fromUtf8("次の音声を日本語に書き起こしてください。書き起こしのみを出力してください。");
      case ASRLanguage::en: return QStringLiteral("Transcribe the following speech segment in English. Only output the transcription.");
      case ASRLanguage::automatic: return QStringLiteral("Transcribe the following speech segment. Only output the transcription.");
    }
  }
  switch (ast) {
    case ASTLanguage::en: return QStringLiteral("Translate the following speech to English. Only output the translation.");
    case ASTLanguage::ja: return QString::fromUtf8("次の音声を日本語に翻訳してください。翻訳のみを出力してください。");
    case ASTLanguage::ko: return QString::fromUtf8("다음 음성을 한국어로 번역하세요. 번역만 출력하세요.");
    case ASTLanguage::fr: return QString::fromUtf8("Traduisez le discours suivant en français. N'écrivez que la traduction.");
    case ASTLanguage::zh: return QString::fromUtf8("请将以下语音翻译为中文。只输出翻译结果。");
  }
  return {};
}

// The output looks like "prompt=42 · prefill=0.31s · generate=1.20s · 12.5 tok/s": seconds to two
// decimals, the rate to one.
QString statisticsText(int64_t promptTokens, double prefill, double generate, double tokensPerSecond) {
  return QString::asprintf("prompt=%lld \u00B7 prefill=%.2fs \u00B7 generate=%.2fs \u00B7 %.1f tok/s", static_cast<long long>(promptTokens), prefill,
                           generate, tokensPerSecond);
}

// Counts user-perceived characters, not UTF-16 units, so a letter with a combining accent counts
// once. The finder starts at position 0 and each call moves to the next boundary, returning -1
// past the end, so empty text gives 0.
int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() >= 0) ++count;
  return count;
}

Gemma4VerificationModel::Gemma4VerificationModel(QObject* parent) : Gemma4VerificationModel(Gemma4ResourceLocator::standard(), parent) {}

Gemma4VerificationModel::Gemma4VerificationModel(Gemma4ResourceLocator locator, QObject* parent)
    : QObject(parent), manager_(std::move(locator)) {
  // The view needs to watch only changed to follow the load state, the progress and the session.
  for (auto signal : {&Gemma4SessionManager::stateChanged, &Gemma4SessionManager::loadProgressFractionChanged, &Gemma4SessionManager::sessionChanged})
    connect(&manager_, signal, this, &Gemma4VerificationModel::changed);
}

QString Gemma4VerificationModel::cacheBasePath() const { return Gemma4ResourceLocator::defaultBaseDir(); }

// Lists every required path for the given base, then the optional encoder path. The empty strings
// become blank lines in the newline-joined text.
QString Gemma4VerificationModel::resourceHint(const QString& baseDir) {
  const Gemma4ResourceLocator locator(baseDir);
  QStringList lines = {
      QStringLiteral("Parlwise neither ships nor downloads the Gemma 4 E4B files. Place them (copies or symbolic "
                     "links) in the cache base:"),
      QString()};
  for (const QString& path : locator.requiredPaths()) lines << path;
  lines << locator.audioEncoderPackagePath() + QStringLiteral("  (optional: without it the model runs text-only)")
        << QString()
        << QStringLiteral("config.json, tokenizer.json and tokenizer_config.json (with chat_template.jinja) come from "
                          "the model hub repository unsloth/gemma-4-e4b-it. The Core ML packages and the embedding "
                          "tables are converted from that checkpoint with tools outside Parlwise.");
  return lines.join(QLatin1Char('\n'));
}

void Gemma4VerificationModel::initializeSession() {
  // The load runs stage by stage on a worker; the view follows it through the manager.
  [](QPointer<Gemma4VerificationModel> self) -> QCoro::Task<> {
    if (!self) co_return;
    auto load = self->manager_.load();
    co_await std::move(load);
  }(this);
}

void Gemma4VerificationModel::unloadSession() {
  // Only the text outputs are cleared; the audio clip and its outputs stay. A generation already
  // running keeps its own session pointer and writes its result when it ends.
  manager_.unload();
  resetTextOutputs();
}

void Gemma4VerificationModel::resetTextOutputs() {
  output_.clear();
  errorMessage_.reset();
  promptTokens_ = generatedCount_ = 0;
  prefillSec_ = generateSec_ = tokensPerSec_ = 0;
  emit changed();
}

void Gemma4VerificationModel::setSystem(const QString& v) {
  if (v == system_) return;
  system_ = v;
  emit changed();
}
void Gemma4VerificationModel::setUser(const QString& v) {
  if (v == user_) return;
  user_ = v;
  emit changed();
}
void Gemma4VerificationModel::setMaxNewTokens(double v) {
  // The slider value is stepped before the comparison. For example, 100 gives round(6.25)·16 = 96,
  // 250 gives 16·16 = 256, and 5 rounds to 0 and is clamped up to 16.
  if (budgetStep(v) == maxNewTokens_) return;
  maxNewTokens_ = budgetStep(v);
  emit changed();
}
void Gemma4VerificationModel::setAsrMaxNewTokens(double v) {
  if (budgetStep(v) == asrMaxNewTokens_) return;
  asrMaxNewTokens_ = budgetStep(v);
  emit changed();
}

QString Gemma4VerificationModel::outputCountText() const {
  return QStringLiteral("%1 chars \u00B7 %2 tokens").arg(graphemeCount(output_)).arg(generatedCount_);
}

void Gemma4VerificationModel::runGenerate() {
  const std::shared_ptr<Gemma4Session> session = manager_.session();
  // One generation at a time on the one session and its cache, text or speech.
  if (!session || isGenerating_ || isTranscribing_ || user_.isEmpty()) return;
  isGenerating_ = true;
  // isGenerating_ is already set when resetTextOutputs emits changed, so the view sees the run as
  // started. The task below is not awaited: it runs to its first suspension and this method then
  // returns.
  resetTextOutputs();
  generateTask(this, session, system_.isEmpty() ? std::nullopt : std::optional<QString>(system_), user_, int64_t(maxNewTokens_));
}

QCoro::Task<> Gemma4VerificationModel::generateTask(QPointer<Gemma4VerificationModel> self, std::shared_ptr<Gemma4Session> session,
                                                    std::optional<QString> system, QString user, int64_t budget) {
  std::optional<Gemma4GenerationResult> result;
  QString failure;
  try {
    // The lambda copies the session, texts and budget, so the worker reads none of the model's
    // members.
    auto work = runOnWorker([session, system, user, budget] { return session->generate(system, user, budget); });
    result = co_await std::move(work);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  // If the model was destroyed meanwhile, nothing is written; the session pointer is released when
  // the task ends.
  if (!self) co_return;
  if (result) {
    self->output_ = result->text;
    self->promptTokens_ = result->promptTokens;
    self->prefillSec_ = result->prefillSeconds;
    self->generateSec_ = result->generateSeconds;
    self->tokensPerSec_ = result->tokensPerSecond;
    // Counts only the generated tokens, which exclude the end token.
    self->generatedCount_ = int64_t(result->tokens.size());
  } else {
    self->errorMessage_ = "Generation failed: " + failure;
  }
  // Cleared on success and failure alike, so another run can start.
  self->isGenerating_ = false;
  emit self->changed();
}

bool Gemma4VerificationModel::hasAudioPipeline() const {
  const auto session = manager_.session();
  return session && session->hasAudioPipeline();
}

QString Gemma4VerificationModel::encoderWarning() const {
  return "Audio encoder not loaded. Check " + Gemma4ResourceLocator::standard().audioEncoderPackagePath();
}

QString Gemma4VerificationModel::audioFileName() const { return audioURL_ ? QFileInfo(*audioURL_).fileName() : QString(); }

QString Gemma4VerificationModel::audioStatsText() const {
  if (!audioSamples_) return {};
  const int64_t count = int64_t(audioSamples_->size());
  // Uses Gemma4MelExtractor's count for the clip, with kMaxAudioTokens as its limit argument.
  const int64_t tokens = Gemma4MelExtractor::audioTokenCount(count, Gemma4Session::kMaxAudioTokens);
  QString text = QString::asprintf("%.2fs \u00B7 %lld samples \u00B7 %lld audio tokens", audioDuration_, static_cast<long long>(count),
                                   static_cast<long long>(tokens));
  // The model hears at most what fits the context beside the prompt and the budget: say so.
  if (const auto session = manager_.session(); session && tokens > 0) {
    try {
      const auto budget = session->audioTokenBudget(count, instruction(), int64_t(asrMaxNewTokens_));
      if (budget.usable < budget.clip) text += QStringLiteral(" (%1 fit the context)").arg(budget.usable);
    } catch (const std::exception&) {
      // A template that cannot take the instruction fails the run itself, with its text.
    }
  }
  return text;
}

void Gemma4VerificationModel::setAudioModeText(const QString& v) {
  // Only "ast" and "asr" are accepted; any other text leaves the mode as it is.
  const AudioMode mode = v == QLatin1String("ast") ? AudioMode::ast : AudioMode::asr;
  if ((v != "ast" && v != "asr") || mode == audioMode_) return;
  audioMode_ = mode;
  emit changed();
}

QString Gemma4VerificationModel::asrLanguageText() const {
  return asrLanguage_ == ASRLanguage::ja ? "ja" : asrLanguage_ == ASRLanguage::en ? "en" : "auto";
}
void Gemma4VerificationModel::setAsrLanguageText(const QString& v) {
  static const std::pair<const char*, ASRLanguage> all[] = {{"ja", ASRLanguage::ja}, {"en", ASRLanguage::en}, {"auto", ASRLanguage::automatic}};
  // Unknown codes are ignored, and a code equal to the current language emits nothing.
  for (const auto& [raw, value] : all)
    if (v == QLatin1String(raw) && value != asrLanguage_) {
      asrLanguage_ = value;
      emit changed();
    }
}

QString Gemma4VerificationModel::astLanguageText() const {
  // The codes must stay in ASTLanguage's value order, because the enum is cast to an index here
  // and cast back from one in the setter.
  static const char* raws[] = {"en", "ja", "ko", "fr", "zh"};
  return raws[int(astTargetLanguage_)];
}
void Gemma4VerificationModel::setAstLanguageText(const QString& v) {
  static const char* raws[] = {"en", "ja", "ko", "fr", "zh"};
  for (int i = 0; i < 5; ++i)
    if (v == QLatin1String(raws[i]) && ASTLanguage(i) != astTargetLanguage_) {
      astTargetLanguage_ = ASTLanguage(i);
      emit changed();
    }
}

void Gemma4VerificationModel::setCustomInstruction(const QString& v) {
  if (v == customInstruction_) return;
  customInstruction_ = v;
  emit changed();
}

void Gemma4VerificationModel::setUseCustomInstruction(bool v) {
  if (v == useCustomInstruction_) return;
  useCustomInstruction_ = v;
  // The editor opens with the built-in text to start from; an edited text stays.
  if (v && customInstruction_.isEmpty()) customInstruction_ = builtInInstructionText();
  emit changed();
}

void Gemma4VerificationModel::chooseAudioFile() {
  const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Choose an audio file"), QString(),
                                                    QStringLiteral("Audio (*.wav *.mp3 *.m4a *.aac *.aif *.aiff *.flac *.ogg)"));
  if (!path.isEmpty()) loadAudio(path);
}

void Gemma4VerificationModel::loadAudio(const QString& path) {
  audioURL_ = path;
  // Samples are cleared before decoding, so runTranscription cannot start on the previous clip
  // until this decode finishes. The earlier transcription output stays.
  audioSamples_.reset();
  audioLoadError_.reset();
  asrErrorMessage_.reset();
  audioDuration_ = 0;
  isDecoding_ = true;
  emit changed();
  // Bumping the counter makes the result of any earlier decode still in flight be ignored.
  decodeTask(this, path, ++decodeRequest_);
}

QCoro::Task<> Gemma4VerificationModel::decodeTask(QPointer<Gemma4VerificationModel> self, QString path, uint64_t request) {
  std::optional<Gemma4AudioClip> clip;
  QString failure;
  try {
    auto work = runOnWorker([path] { return decodeAudioFile(path); });
    clip = co_await std::move(work);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  // Stale results are dropped. For example, if file A and then file B are chosen, A's task carries
  // request 1 while the counter is 2, so it returns and isDecoding_ stays true until B's decode
  // finishes.
  if (!self || self->decodeRequest_ != request) co_return;
  if (clip) {
    self->audioSamples_ = std::move(clip->samples);
    self->audioDuration_ = clip->duration;
  } else {
    self->audioLoadError_ = "Audio decode failed: " + failure;
  }
  self->isDecoding_ = false;
  emit self->changed();
}

void Gemma4VerificationModel::runTranscription() {
  const std::shared_ptr<Gemma4Session> session = manager_.session();
  // Both runs share one session and its cache, so either kind of run in progress blocks this one.
  if (!session || !audioSamples_ || isTranscribing_ || isGenerating_) return;
  isTranscribing_ = true;
  asrOutput_.clear();
  asrErrorMessage_.reset();
  emit changed();
  // The samples are copied into the task's by-value parameter and the instruction is resolved now.
  // A new file load or an instruction edit during the run does not change what this run hears or
  // is told.
  transcribeTask(this, session, *audioSamples_, instruction(), int64_t(asrMaxNewTokens_));
}

QCoro::Task<> Gemma4VerificationModel::transcribeTask(QPointer<Gemma4VerificationModel> self, std::shared_ptr<Gemma4Session> session,
                                                      std::vector<float> samples, QString instruction, int64_t budget) {
  std::optional<Gemma4GenerationResult> result;
  QString failure;
  try {
    auto work = runOnWorker([session, samples = std::move(samples), instruction, budget] { return session->generate(samples, instruction, budget); });
    result = co_await std::move(work);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  // Only the output and error were cleared at the start, so the previous run's statistics remain
  // until this run succeeds.
  if (!self) co_return;
  if (result) {
    self->asrOutput_ = result->text;
    self->asrPromptTokens_ = result->promptTokens;
    self->asrPrefillSec_ = result->prefillSeconds;
    self->asrGenerateSec_ = result->generateSeconds;
    self->asrTokensPerSec_ = result->tokensPerSecond;
  } else {
    self->asrErrorMessage_ = "Transcription failed: " + failure;
  }
  // Cleared on success and failure alike, so either kind of run can start next.
  self->isTranscribing_ = false;
  emit self->changed();
}

}  // namespace parlwise::gemma4
