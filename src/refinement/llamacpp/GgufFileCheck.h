#pragma once
// Whether a downloaded GGUF file is whole before llama.cpp is handed it.
#include <QString>

namespace parlwise {

// The file's header reads and every tensor it lists ends within the file.
bool ggufHeaderFitsFile(const QString& path);

// The folder's download manifest records the file at its present size; a file without an
// entry (downloaded by an earlier version) counts when its header fits it, and is then
// recorded. A file a download left short never counts.
bool isGgufDownloadComplete(const QString& folder, const QString& fileName);

}  // namespace parlwise
