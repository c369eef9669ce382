/*
 * Runs speech recognition with PocketSphinx, sharing one decoder per installed model, with each
 * recognition on a thread of its own. decoderFor keeps a process-wide Decoder for each acoustic
 * and language model pair and starts loading it in the background. PlatformSpeechRecognizer hands
 * that decoder to every PocketSphinxTask it creates. A task holds the decoder's use lock for the
 * whole utterance and picks either the general search or a custom search interpolated with a
 * prepared phrase model. It converts incoming audio to 16-bit samples and reports partial and
 * final hypotheses through the handler.
 */
#include "platform/speech/PlatformSpeechRecognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>

#include <QFileInfo>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "foundation/Log.h"
#include "platform/capture/AudioConverter.h"
#include "platform/speech/CustomLanguageModelData.h"

PARLWISE_DEFINE_LOG(lcPocketSphinx, "PocketSphinx")

namespace parlwise {
namespace {

// Share of the phrase model in the interpolated probability of the next word.
constexpr float kPhraseModelWeight = 0.5f;

}  // namespace

// One decoder per model; a recognition holds it alone from start to end.
struct PlatformSpeechRecognizer::Decoder {
  SpeechModelFiles files;
  std::mutex useMutex;  // held by the task that decodes
  std::mutex loadMutex;
  ps_decoder_t* ps = nullptr;
  // Makes a failed load final: later load calls return null without trying again.
  bool loadFailed = false;
  std::string defaultSearch;
  // Normalisation state copied right after loading, before the decoder has heard any audio.
  std::vector<mfcc_t> initialCmn;
  std::vector<mfcc_t> initialCmnSum;
  int32 initialCmnFrames = 0;
  // Keyed by the ARPA path plus its modification time, so a model prepared again gets a new
  // search; the value holds the search name and the phrase rewriter.
  std::map<QString, std::pair<std::string, PhraseRewriter>> customSearches;  // model folder -> search

  // Live normalisation adapts to the speaker; each recognition starts from the model's own
  // estimate so that one recording does not change how the next is heard.
  void resetNormalisation() {
    // Needs a loaded decoder; a model without normalisation state is left as it is.
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    if (!cmn || initialCmn.empty()) return;
    std::copy(initialCmn.begin(), initialCmn.end(), cmn->cmn_mean);
    std::copy(initialCmnSum.begin(), initialCmnSum.end(), cmn->sum);
    cmn->nframe = initialCmnFrames;
  }

  ~Decoder() {
    if (ps) ps_free(ps);
  }

  // Thread-safe; the first caller loads.
  ps_decoder_t* load() {
    std::lock_guard guard(loadMutex);
    // Callers that waited on loadMutex during the background load get its result instead of
    // loading again.
    if (ps || loadFailed) return ps;
    const QByteArray hmm = files.acousticModel.toUtf8(), lm = files.languageModel.toUtf8(),
                     dict = files.dictionary.toUtf8();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", nullptr);
    ps = config ? ps_init(config) : nullptr;
    if (config) cmd_ln_free_r(config);
    if (!ps) {
      loadFailed = true;
      qCWarning(lcPocketSphinx) << "Cannot load the speech model" << files.acousticModel;
      return nullptr;
    }
    // The search built from -lm, used by every recognition without a custom model.
    defaultSearch = ps_get_search(ps);
    if (cmn_t* cmn = ps_get_feat(ps)->cmn_struct) {
      initialCmn.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
      initialCmnSum.assign(cmn->sum, cmn->sum + cmn->veclen);
      initialCmnFrames = cmn->nframe;
    }
    return ps;
  }

  // The phrase model raises its words' likelihood inside the general model instead of
  // replacing it: on its own it would turn every sentence into the dictionary's words.
  bool setInterpolatedSearch(const std::string& name, const QString& arpa) {
    ngram_model_t* generalSet = ps_get_lm(ps, defaultSearch.c_str());
    if (!generalSet) return false;
    // The search holds its model in a set of one; interpolate with that model itself.
    ngram_model_t* general = nullptr;
    if (ngram_model_set_iter_t* it = ngram_model_set_iter(generalSet)) {
      const char* ignored = nullptr;
      general = ngram_model_set_iter_model(it, &ignored);
      ngram_model_set_iter_free(it);
    }
    if (!general) return false;
    cmd_ln_t* config = ps_get_config(ps);
    ngram_model_t* phrases =
        ngram_model_read(config, arpa.toUtf8().constData(), NGRAM_ARPA, logmath_retain(ps_get_logmath(ps)));
    if (!phrases) return false;
    // The general model gets an extra reference because its own search keeps using it; if the set
    // cannot be built, both references are released here.
    ngram_model_t* models[] = {ngram_model_retain(general), phrases};
    const char* names[] = {"general", "phrases"};
    // Each model contributes half of a word's probability while kPhraseModelWeight is 0.5.
    const float32 weights[] = {1.0f - kPhraseModelWeight, kPhraseModelWeight};
    ngram_model_t* set = ngram_model_set_init(config, models, const_cast<char**>(names), weights, 2);
    if (!set) {
      ngram_model_free(models[0]);
      ngram_model_free(phrases);
      return false;
    }
    const bool added = ps_set_lm(ps, name.c_str(), set) == 0;
    // The set's reference is dropped here once the decoder has added the search.
    ngram_model_free(set);
    return added;
  }

  // The search of a prepared custom model (loaded once); empty when it cannot be used.
  std::pair<std::string, const PhraseRewriter*> customSearch(const SpeechLanguageModelConfiguration& configuration) {
    const QString arpa = customModelArpaPath(configuration);
    // A model written again later has a newer time, so it misses the cache and loads as a new
    // search.
    const QString stamp = arpa + '@' + QString::number(QFileInfo(arpa).lastModified().toMSecsSinceEpoch());
    if (auto it = customSearches.find(stamp); it != customSearches.end())
      return {it->second.first, &it->second.second};
    // Names count up with the map size, and entries are never removed, so each name is new.
    const std::string name = "custom" + std::to_string(customSearches.size());
    if (!setInterpolatedSearch(name, arpa)) {
      qCWarning(lcPocketSphinx) << "Cannot load the custom language model";
      return {{}, nullptr};
    }
    auto& entry = customSearches[stamp];
    // The rewriter's address stays valid as the std::map grows; callers use it only while holding
    // useMutex.
    entry = {name, PhraseRewriter::load(customModelPhrasesPath(configuration))};
    return {entry.first, &entry.second};
  }
};

namespace {

std::shared_ptr<PlatformSpeechRecognizer::Decoder> decoderFor(const SpeechModelFiles& files) {
  static std::mutex mutex;
  // Decoders are never removed, so a model stays loaded for the life of the process.
  static std::map<QString, std::shared_ptr<PlatformSpeechRecognizer::Decoder>> decoders;
  std::lock_guard guard(mutex);
  auto& d = decoders[files.acousticModel + '|' + files.languageModel];
  if (!d) {
    d = std::make_shared<PlatformSpeechRecognizer::Decoder>();
    d->files = files;
    auto loading = d;
    // A task that needs the decoder before this preload ends blocks in load until it finishes.
    QThreadPool::globalInstance()->start([loading] { loading->load(); });
  }
  return d;
}

class PocketSphinxTask final : public SpeechRecognitionTask {
 public:
  PocketSphinxTask(std::shared_ptr<PlatformSpeechRecognizer::Decoder> decoder,
                   std::shared_ptr<SpeechRecognitionRequest> request, SpeechResultHandler handler)
      : decoder_(std::move(decoder)), request_(std::move(request)), handler_(std::move(handler)) {
    promise_.start();
    // The thread starts after every member has been initialised, since run uses all of them.
    thread_ = std::thread([this] { run(); });
  }
  ~PocketSphinxTask() override { cancel(); }

  State state() const override { return state_.load(); }
  QFuture<void> completion() const override { return future_; }

  void cancel() override {
    State expected = State::running;
    // A running or finishing task moves to canceling; a completed task keeps its state.
    if (!state_.compare_exchange_strong(expected, State::canceling)) {
      expected = State::finishing;
      state_.compare_exchange_strong(expected, State::canceling);
    }
    cancelled_ = true;
    // Wakes a next call that is waiting for audio so the loop sees cancelled_.
    request_->wake();
    if (!thread_.joinable()) return;
    // A handler that drops the last reference ends the task on its own thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void deliver(const std::optional<SpeechRecognitionResult>& result, const std::optional<std::string>& error) {
    // After cancellation only errors reach the handler, so the cancel error is delivered but
    // results are dropped.
    if (!cancelled_ || error) handler_(result, error);
  }

  void run() {
    // Held until run returns, so recognitions on the same model run one after another.
    std::unique_lock use(decoder_->useMutex);
    ps_decoder_t* ps = decoder_->load();
    if (!ps) {
      finish(std::nullopt, std::string("The speech model could not be loaded."));
      return;
    }
    const PhraseRewriter* rewriter = nullptr;
    std::string search = decoder_->defaultSearch;
    // A custom model that cannot be used falls back to the general search.
    if (request_->customizedLanguageModel) {
      auto [name, phrases] = decoder_->customSearch(*request_->customizedLanguageModel);
      if (!name.empty()) {
        search = name;
        rewriter = phrases;
      }
    }
    ps_set_search(ps, search.c_str());
    decoder_->resetNormalisation();
    ps_start_utt(ps);
    std::unique_ptr<AudioConverter> converter;
    PcmBuffer converted;
    std::vector<int16_t> pcm;
    std::vector<float> heard;  // for the speech gate
    std::string lastHypothesis;
    auto hypothesis = [&] {
      const char* h = ps_get_hyp(ps, nullptr);
      std::string text = h ? h : "";
      return rewriter ? rewriter->rewrite(text) : text;
    };
    auto feed = [&](const PcmBuffer& out) {
      pcm.resize(out.samples.size());
      for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(std::lround(std::clamp(out.samples[i], -1.0f, 1.0f) * 32767.0f));
      if (!pcm.empty()) ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, FALSE);
      // Samples are kept only when a speech gate will be asked at the end.
      if (request_->speechGate) heard.insert(heard.end(), out.samples.begin(), out.samples.end());
    };
    while (auto buffer = request_->next([this] { return cancelled_.load(); })) {
      // When the input format changes, the old converter is flushed before a new one is made;
      // while none can be made, buffers are skipped.
      if (!converter || converter->inputFormat() != buffer->format) {
        if (converter) {
          converted.frameCapacity = 4096;
          if (converter->flush(converted)) feed(converted);
        }
        converter = AudioConverter::make(buffer->format, targetAudioFormat());
        if (!converter) continue;
      }
      converted.frameCapacity =
          uint32_t(std::ceil(buffer->frameLength() * kTargetSampleRate / buffer->format.sampleRate)) + 64;
      if (!converter->convert(*buffer, converted)) continue;
      feed(converted);
      if (request_->shouldReportPartialResults) {
        std::string text = hypothesis();
        // A partial result goes out only when the text is not empty and differs from the last one.
        if (!text.empty() && text != lastHypothesis) {
          lastHypothesis = text;
          deliver(SpeechRecognitionResult{text, false}, std::nullopt);
        }
      }
    }
    if (cancelled_) {
      // The utterance is still ended so the shared decoder is ready for the next task.
      ps_end_utt(ps);
      finish(std::nullopt, std::string("Recognition request was canceled"));
      return;
    }
    // A cancel from here on changes finishing to canceling; the result below is still built, but
    // deliver drops it.
    state_ = State::finishing;
    if (converter) {
      converted.frameCapacity = 4096;
      if (converter->flush(converted)) feed(converted);
    }
    ps_end_utt(ps);
    std::string text = hypothesis();
    // When the final pass comes back empty, the last partial text is used.
    if (text.empty()) text = lastHypothesis;
    // The gate sees every converted sample of the recording.
    if (!text.empty() && request_->speechGate && !request_->speechGate(heard)) {
      // The decoder finds words in any sound; the empty final result replaces its guesses.
      qCInfo(lcPocketSphinx, "No speech in the recording: its hypothesis is dropped");
      finish(SpeechRecognitionResult{std::string(), true}, std::nullopt);
      return;
    }
    if (text.empty()) {
      // Neither a partial nor a final text gives an error, not an empty result.
      finish(std::nullopt, std::string("No speech detected"));
    } else {
      finish(SpeechRecognitionResult{text, true}, std::nullopt);
    }
  }

  void finish(const std::optional<SpeechRecognitionResult>& result, const std::optional<std::string>& error) {
    // The handler runs before the state becomes completed and the future finishes, so anyone
    // waiting on completion sees the delivery already made.
    deliver(result, error);
    state_ = State::completed;
    promise_.finish();
  }

  std::shared_ptr<PlatformSpeechRecognizer::Decoder> decoder_;
  std::shared_ptr<SpeechRecognitionRequest> request_;
  SpeechResultHandler handler_;
  std::atomic<State> state_{State::running};
  std::atomic<bool> cancelled_{false};
  QPromise<void> promise_;
  QFuture<void> future_ = promise_.future();
  std::thread thread_;
};

}  // namespace

std::shared_ptr<PlatformSpeechRecognizer> PlatformSpeechRecognizer::make(const QString& locale) {
  auto files = SpeechModelInventory::installedModel(locale);
  // No installed model for the locale gives nullptr.
  if (!files) return nullptr;
  auto decoder = decoderFor(*files);
  return std::shared_ptr<PlatformSpeechRecognizer>(new PlatformSpeechRecognizer(*files, decoder));
}

void PlatformSpeechRecognizer::loadCustomLanguageModel(const QString& locale,
                                                       const SpeechLanguageModelConfiguration& configuration) {
  auto files = SpeechModelInventory::installedModel(locale);
  if (!files) return;
  auto decoder = decoderFor(*files);
  // Waits for any recognition running on this decoder, loads the model if needed, then builds the
  // custom search so it is cached.
  std::lock_guard use(decoder->useMutex);
  if (decoder->load()) decoder->customSearch(configuration);
}

SpeechRecognizerFactory PlatformSpeechRecognizer::factory() {
  return [](const QString& locale) -> std::shared_ptr<SpeechRecognizer> { return make(locale); };
}

bool PlatformSpeechRecognizer::isAvailable() const {
  // Also true while the model is still loading, since loadFailed is set only after a load fails.
  return SpeechModelInventory::installedModel(files_.locale).has_value() && !decoder_->loadFailed;
}

std::shared_ptr<SpeechRecognitionTask> PlatformSpeechRecognizer::recognitionTask(
    std::shared_ptr<SpeechRecognitionRequest> request, SpeechResultHandler handler) {
  // The task starts its own thread at once, so recognition begins when it is created.
  return std::make_shared<PocketSphinxTask>(decoder_, std::move(request), std::move(handler));
}

}  // namespace parlwise
