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
};

}  // namespace parlwise
