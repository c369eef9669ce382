/*
 * Decides whether a GGUF file is whole before the engine loads it. A size recorded in the folder's
 * download manifest is authoritative. A file with no entry is checked by parsing its header with
 * the gguf library and bounding every tensor, and it is then recorded, so later checks go by the
 * manifest.
 */
#include "refinement/llamacpp/GgufFileCheck.h"

#include <QDir>
#include <QFileInfo>
#include <gguf.h>

#include <memory>

#include "foundation/AtomicFile.h"
#include "foundation/DownloadManifest.h"
#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcGgufCheck, "GgufFileCheck")

namespace parlwise {

bool ggufHeaderFitsFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) return false;
  // Only the header and tensor table are read: no tensor data is allocated.
  const gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  std::unique_ptr<gguf_context, void (*)(gguf_context*)> context(gguf_init_from_file(path.toLocal8Bit().constData(), params),
                                                                 gguf_free);
  if (!context) return false;
  const uint64_t fileSize = uint64_t(info.size());
  const uint64_t dataOffset = gguf_get_data_offset(context.get());
  if (dataOffset > fileSize) return false;
  for (int64_t i = 0; i < gguf_get_n_tensors(context.get()); ++i) {
    const uint64_t offset = gguf_get_tensor_offset(context.get(), i);
    const uint64_t size = gguf_get_tensor_size(context.get(), i);
    // Tensor offsets count from the start of the data section, and the order of the comparisons
    // keeps the unsigned subtraction from wrapping. For example, fileSize 1000, dataOffset 100,
    // offset 850 and size 60 pass the first test (850 ≤ 900) and fail the second (60 > 50).
    if (offset > fileSize - dataOffset || size > fileSize - dataOffset - offset) return false;
  }
  return true;
}

bool isGgufDownloadComplete(const QString& folder, const QString& fileName) {
  const QString path = QDir(folder).filePath(fileName);
  const auto manifest = download_manifest::read(folder);
  if (manifest && manifest->contains(fileName)) return download_manifest::filesWhole(folder, {{fileName, manifest->value(fileName)}});
  if (!ggufHeaderFitsFile(path)) {
    if (QFileInfo::exists(path)) qCWarning(lcGgufCheck, "Cached GGUF is incomplete or damaged: %s", qUtf8Printable(path));
    return false;
  }
  try {
    // A failed write is only logged: the file still counts, and its header is checked again on the
    // next call.
    download_manifest::record(folder, {{fileName, QFileInfo(path).size()}});
  } catch (const FileWriteError& e) {
    qCWarning(lcGgufCheck, "Could not record the checked GGUF: %s", e.what());
  }
  return true;
}

}  // namespace parlwise
