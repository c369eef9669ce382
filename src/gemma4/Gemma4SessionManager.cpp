/*
 * Loads the model's parts in a fixed order as a coroutine, publishing a stage text and progress
 * fraction before each step, and builds the session only after every stage has finished. The
 * configuration is read on the calling thread; the embeddings, tokenizer files, projection,
 * decoder engine, cache and, when its package exists, the audio pipeline are each built on a
 * worker into one shared LoadedParts. A generation counter, advanced by unload, is checked after
 * each worker stage and on failure, so a dropped load neither publishes a session nor overwrites
 * the unloaded state.
 */
#include "gemma4/Gemma4SessionManager.h"

#include <QFileInfo>
#include <QPointer>

#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "gemma4/Gemma4AudioEncoder.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Gemma4CoreMLEngine.h"
#include "gemma4/Gemma4EmbeddingStore.h"
#include "gemma4/Gemma4KVCache.h"
#include "gemma4/Gemma4MelExtractor.h"
#include "gemma4/Gemma4PerLayerProjection.h"
#include "gemma4/Gemma4Session.h"
#include "gemma4/Gemma4Tokenizer.h"

PARLWISE_DEFINE_LOG(lcGemma4, "Gemma4")

namespace parlwise::gemma4 {

namespace {
constexpr int64_t kContextLength = 512;

// The parts a load builds on the worker, handed back to the main thread in one piece.
struct LoadedParts {
  Gemma4Config config;
  std::shared_ptr<const Gemma4EmbeddingStore> store;
  std::shared_ptr<const ml::TokenizerJson> tokenizerFiles;
  std::shared_ptr<const Gemma4PerLayerProjection> projection;
  std::shared_ptr<Gemma4CoreMLEngine> engine;
  std::shared_ptr<Gemma4KVCache> cache;
  std::shared_ptr<const Gemma4MelExtractor> mel;
  std::shared_ptr<Gemma4AudioEncoder> encoder;
};
}  // namespace

Gemma4SessionManager::Gemma4SessionManager(Gemma4ResourceLocator locator, QObject* parent) : QObject(parent), locator_(std::move(locator)) {}

Gemma4SessionManager::~Gemma4SessionManager() = default;

// Kind and text are compared together, so a new stage text under the same loading kind still emits
// stateChanged, while an identical state emits nothing.
void Gemma4SessionManager::setState(LoadState state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void Gemma4SessionManager::setLoadProgressFraction(double fraction) {
  if (fraction == loadProgressFraction_) return;
  loadProgressFraction_ = fraction;
  emit loadProgressFractionChanged();
}

// Emits on every call, even when the pointer does not change, such as a second unload in a row.
void Gemma4SessionManager::setSession(std::shared_ptr<Gemma4Session> session) {
  session_ = std::move(session);
  emit sessionChanged();
}

void Gemma4SessionManager::beginStage(const QString& text, double fraction) {
  setState({Kind::loading, text});
  setLoadProgressFraction(fraction);
}

QCoro::Task<> Gemma4SessionManager::load() {
  // A second call while a load runs does nothing. Failed and unloaded states both allow a retry.
  if (state_.kind == Kind::loading || state_.kind == Kind::loaded) co_return;
  // A QPointer makes dropped() true also when the manager was destroyed while a worker ran. The
  // locator is copied so later steps read a local value after each suspension.
  QPointer<Gemma4SessionManager> self(this);
  const uint64_t generation = loadGeneration_;
  const Gemma4ResourceLocator locator = locator_;
  auto dropped = [&] { return !self || self->loadGeneration_ != generation; };
  auto parts = std::make_shared<LoadedParts>();
  try {
    beginStage(QStringLiteral("Validating resources..."), 0);
    locator.validate();

    beginStage(QStringLiteral("Loading config & manifest..."), 0.05);
    // Every later stage reads p.config, so this must finish before any of them starts.
    parts->config = Gemma4Config::load(locator.manifestPath(), locator.configPath(), kContextLength);
    qCInfo(lcGemma4, "Gemma4Config loaded: vocab=%ld hidden=%ld layers=%ld", long(parts->config.vocabSize), long(parts->config.hiddenSize),
           long(parts->config.numLayers));

    // Each blocking stage runs on a worker; after it the load goes on only if no unload came
    // in between, so an unload is never undone by a load that was already under way.
    struct Stage {
      QString text;
      double fraction;
      std::function<void(LoadedParts&)> work;
    };
    const QString encoderPath = locator.audioEncoderPackagePath();
    // Checked once, before the stages run. Without the package, the audio stage is skipped and mel
    // and encoder stay null, which the session's hasAudioPipeline reports as false.
    const bool hasEncoder = QFileInfo::exists(encoderPath);
    // The order is load-bearing: the projection stage reads p.store, which the embeddings stage
    // sets. The fractions rise 0.15, 0.3, 0.45, 0.55, 0.92, then 0.95, and reach 1.0 once the
    // session is set.
    std::vector<Stage> stages = {
        {QStringLiteral("Mapping 7 GB embeddings..."), 0.15,
         [dir = locator.embeddingsDir()](LoadedParts& p) { p.store = std::make_shared<Gemma4EmbeddingStore>(dir, p.config); }},
        {QStringLiteral("Loading tokenizer..."), 0.3,
         [dir = locator.tokenizerDir()](LoadedParts& p) { p.tokenizerFiles = Gemma4Tokenizer::loadFolder(dir); }},
        {QStringLiteral("Preparing per-layer projection..."), 0.45,
         [](LoadedParts& p) { p.projection = std::make_shared<Gemma4PerLayerProjection>(p.store, p.config); }},
        {QStringLiteral("Compiling CoreML LM decoder..."), 0.55,
         [path = locator.decoderPackagePath()](LoadedParts& p) {
           p.engine = std::make_shared<Gemma4CoreMLEngine>(path, p.config, coreml::ComputeUnits::cpuAndNeuralEngine);
         }},
        {QStringLiteral("Allocating KV cache..."), 0.92, [](LoadedParts& p) { p.cache = std::make_shared<Gemma4KVCache>(p.config); }}};
    if (hasEncoder)
      stages.push_back({QStringLiteral("Compiling CoreML audio encoder..."), 0.95, [encoderPath](LoadedParts& p) {
                          p.mel = std::make_shared<Gemma4MelExtractor>();
                          p.encoder = std::make_shared<Gemma4AudioEncoder>(encoderPath, p.config, coreml::ComputeUnits::all);
                        }});
    for (const Stage& stage : stages) {
      beginStage(stage.text, stage.fraction);
      auto work = runOnWorker([parts, work = stage.work] { work(*parts); });
      co_await std::move(work);
      // A stage already running on the worker still finishes. Its results are discarded with the
      // parts, and nothing here touches the manager again.
      if (dropped()) co_return;
    }
    if (hasEncoder) qCInfo(lcGemma4, "Gemma4 audio pipeline ready");
    else qCInfo(lcGemma4, "Gemma4 audio encoder not found; text-only mode");

    // The tokenizer is built here, on the resumed coroutine, from the files loaded on the worker.
    // The session then takes shared ownership of every part.
    auto tokenizer = std::make_shared<const Gemma4Tokenizer>(parts->config, parts->tokenizerFiles);
    auto session = std::make_shared<Gemma4Session>(parts->config, tokenizer, parts->store, parts->projection, parts->engine, parts->cache,
                                                   parts->mel, parts->encoder);
    // The session is published before the state turns loaded, so a listener reacting to loaded
    // already sees hasSession true.
    setSession(std::move(session));
    setState({Kind::loaded, {}});
    setLoadProgressFraction(1.0);
    qCInfo(lcGemma4, "Gemma4 session ready");
  } catch (const std::exception& e) {
    // A failure in a dropped load is swallowed, so it neither replaces unloaded with failed nor
    // touches a destroyed manager.
    if (dropped()) co_return;
    const QString description = QString::fromUtf8(e.what());
    qCCritical(lcGemma4, "Gemma4 load failed: %s", qUtf8Printable(description));
    setSession(nullptr);
    setState({Kind::failed, description});
    setLoadProgressFraction(0);
  }
}

void Gemma4SessionManager::unload() {
  // Bumping the counter first makes the next dropped() check of any running load true. It can be
  // called in any state, and the unloaded state lets the next load() start.
  ++loadGeneration_;
  setSession(nullptr);
  setState({Kind::unloaded, {}});
  setLoadProgressFraction(0);
  qCInfo(lcGemma4, "Gemma4 session unloaded");
}

}  // namespace parlwise::gemma4
