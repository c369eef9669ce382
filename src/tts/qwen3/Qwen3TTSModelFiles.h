#pragma once
// The files a model size needs: its talker repository, the codec repository and the codec's
// model packages, each downloaded from the model hub when not present. Main thread.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

#include "tts/qwen3/Qwen3TTSConfig.h"

namespace parlwise::qwen3_tts_model_files {

struct Folders {
  QString lm, codec;
};

const QStringList& talkerPatterns();
const QStringList& codecPatterns();
const QStringList& packagePatterns();

// Progress from 0.02 to 0.80 ("Downloading LM…", "Downloading Tokenizer…", "Downloading CoreML
// packages…"); a set already present reports nothing. A failed download throws
// Qwen3TTSDownloadError(failedToDownload) "<repo id>: <reason>".
QCoro::Task<Folders> ensure(Qwen3TTSModelSize size, std::function<void(const QString&, double)> progress = {});

}  // namespace parlwise::qwen3_tts_model_files
