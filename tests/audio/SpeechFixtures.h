#pragma once
// Speech the recognition tests share: espeak-ng sentences rendered once per run.
#include <QString>
#include <QTemporaryDir>
#include <vector>

#include "platform/capture/PcmBuffer.h"

namespace parlwise::test {

struct SpokenSentence {
  QString text;
  QString wav;
  std::vector<float> samples;  // 16 kHz mono
};

// Short dictation-like sentences whose words the English dictionary knows.
const std::vector<SpokenSentence>& spokenSentences();

// Splits 16 kHz mono samples into buffers of `frames`.
std::vector<PcmBuffer> toBuffers(const std::vector<float>& samples, size_t frames = 1024);

}  // namespace parlwise::test
