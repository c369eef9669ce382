#pragma once
// The Cohere Transcribe model catalog and the cache-folder helpers the Qwen3 code shares.
#include <QList>
#include <QString>

namespace parlwise {

struct CohereModelInfo {
  QString id;  // model-hub repository
  QString label;
};

const QList<CohereModelInfo>& cohereAvailableModels();

// One folder name for a repository: "/" and every character outside [A-Za-z0-9._-] become
// "_", leading and trailing "." and "_" are dropped, and an empty result becomes "model".
QString sanitizedRepoFolderName(const QString& repoID);

// True when the folder's direct listing holds an item named "*.<extension>". Listings are
// reused for 1 s.
bool directoryContainsFile(const QString& extension, const QString& folder);

}  // namespace parlwise
