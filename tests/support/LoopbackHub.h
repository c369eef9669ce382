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

// The served repository's file `inRepo` (its content `body`) is refused once with `status`,
// then served: a hub that fails a download and serves the retry.
void refuseFileOnce(LoopbackHttpServer& server, const QString& repo, const QString& revision, const QString& inRepo,
                    const QByteArray& body, int status = 503);

}  // namespace parlwise::test
