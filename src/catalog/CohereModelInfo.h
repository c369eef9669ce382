#pragma once
// The Cohere Transcribe model catalog.
#include <QList>
#include <QString>

namespace parlwise {

struct CohereModelInfo {
  QString id;  // model-hub repository
  QString label;
  QString sizeHint;      // download size
  QString activeMemory;  // memory in use when loaded
  bool isNew = false;
  bool isEnergyEfficient = false;
  QString tooltip;
};

const QList<CohereModelInfo>& cohereAvailableModels();

}  // namespace parlwise
