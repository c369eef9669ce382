#pragma once
// The contract of the own speech models: 16 kHz mono samples in, text out.
#include <QCoro/QCoroTask>
#include <QString>
#include <vector>

namespace parlwise {

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  virtual QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) = 0;
  // Catalog label of the loaded model; "" when nothing is loaded.
  virtual QString loadedModelLabel() const { return {}; }
  // Frees the model's memory. An engine that holds none has nothing to do.
  virtual void unload() {}
};

}  // namespace parlwise
