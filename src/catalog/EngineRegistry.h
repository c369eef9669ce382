#pragma once
// One row per own speech engine: its `ASREngine` case, the name its errors use, its model
// catalog and the model that loads when none is selected. Every place that needs to know
// whether an engine identifier or a model identifier is an own engine's asks here.
#include <QList>
#include <QString>

#include "foundation/Modes.h"

namespace parlwise {

// What every catalog entry gives the service: its identifier and the two size texts.
struct SpeechModelEntry {
  QString id;
  QString label;
  QString sizeHint;      // download size, such as "~1.2GB"
  QString activeMemory;  // memory in use when loaded, such as "~2 GB"
};

struct EngineRow {
  ASREngine engine;
  QString moduleName;  // "Qwen3-ASR": "<name> model is not loaded."
  QList<SpeechModelEntry> catalog;
  QString defaultModelID;  // empty when the catalog is
  // Its models come from the model hub; the others are placed in the cache by hand.
  bool downloadsFromHub = true;

  const SpeechModelEntry* model(const QString& modelID) const;
  // The catalog label, or the identifier itself when the catalog does not hold it.
  QString labelFor(const QString& modelID) const;
};

namespace EngineRegistry {

// In `ASREngine` order.
const QList<EngineRow>& rows();
const EngineRow& row(ASREngine engine);
// The row of an engine identifier ("qwen", "cohere", "qwen_coreml"); null for the platform
// recognisers and anything else.
const EngineRow* rowForEngineID(const QString& engineID);
// The row whose catalog holds the model identifier (exact, case-sensitive); null otherwise.
const EngineRow* rowForModel(const QString& modelID);

}  // namespace EngineRegistry

}  // namespace parlwise
