#pragma once
// Serves a local folder as a model-hub repository on a loopback server: the tree listing of
// a revision (whole, or below a path) and every file's resolve address.
#include <QString>

#include "LoopbackHttpServer.h"

namespace parlwise::test {

// The folder's files appear in the repository below `repoPath` (empty: at its root). Also
// points HF_ENDPOINT at the server. Returns the number of files served.
int serveFolderAsHubRepository(LoopbackHttpServer& server, const QString& repo, const QString& revision,
                               const QString& folder, const QString& repoPath = {});

}  // namespace parlwise::test
