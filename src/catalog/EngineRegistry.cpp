/*
 * Builds the engine rows once from the model catalogs and answers lookups over them by engine, by
 * engine identifier or by model identifier. entries copies the four shared fields of any catalog
 * type, and buildRows sets each row's default model. The lookups return pointers into the static
 * rows, which stay valid for the program's life.
 */
#include "catalog/EngineRegistry.h"

#include "catalog/QwenASRModelInfo.h"
#include "catalog/CohereModelInfo.h"

namespace parlwise {
namespace {

template <typename Info>
QList<SpeechModelEntry> entries(const QList<Info>& catalog) {
  QList<SpeechModelEntry> out;
  for (const Info& m : catalog) out.append({m.id, m.label, m.sizeHint, m.activeMemory});
  return out;
}

QList<EngineRow> buildRows() {
  // When its catalog is empty, the first row falls back to a fixed model identifier; in the same
  // case the other two rows keep an empty default.
  EngineRow qwen{ASREngine::qwen, QStringLiteral("Qwen3-ASR"), entries(qwenASRAvailableModels()), {}, true};
  // The last entry, not the recommended one: what a first start has always loaded.
  qwen.defaultModelID =
      qwen.catalog.isEmpty() ? QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit") : qwen.catalog.last().id;
  EngineRow cohere{ASREngine::cohere, QStringLiteral("Cohere Transcribe"), entries(cohereAvailableModels()), {}, true};
  if (!cohere.catalog.isEmpty()) cohere.defaultModelID = cohere.catalog.first().id;
  // Only this third row is marked as not downloading from the hub.
  EngineRow coreML{ASREngine::qwenCoreML, QStringLiteral("Qwen3-ASR Core ML"), entries(qwen3CoreMLAvailableModels()),
                   {}, false};
  if (!coreML.catalog.isEmpty()) coreML.defaultModelID = coreML.catalog.first().id;
  return {qwen, cohere, coreML};
}

}  // namespace

const SpeechModelEntry* EngineRow::model(const QString& modelID) const {
  for (const SpeechModelEntry& m : catalog)
    if (m.id == modelID) return &m;
  return nullptr;
}

QString EngineRow::labelFor(const QString& modelID) const {
  const SpeechModelEntry* m = model(modelID);
  return m ? m->label : modelID;
}

namespace EngineRegistry {

const QList<EngineRow>& rows() {
  static const QList<EngineRow> all = buildRows();
  return all;
}

const EngineRow& row(ASREngine engine) {
  for (const EngineRow& r : rows())
    if (r.engine == engine) return r;
  // An engine with no row gets the first row instead of a failure.
  return rows().front();
}

const EngineRow* rowForEngineID(const QString& engineID) {
  const auto engine = asrEngineFromRawValue(engineID);
  // An identifier that does not parse yields null.
  return engine ? &row(*engine) : nullptr;
}

const EngineRow* rowForModel(const QString& modelID) {
  // The first row whose catalog holds the identifier wins.
  for (const EngineRow& r : rows())
    if (r.model(modelID)) return &r;
  return nullptr;
}

}  // namespace EngineRegistry

}  // namespace parlwise
