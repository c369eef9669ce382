/*
 * Recommends an app mode from the user's usage and priority choices and the device details.
 * diagnose first asks the system model if it is available, then the loaded language model, and
 * keeps the first reply that parses; failing both, fixed rules choose. The chosen mode is then
 * checked against free disk space, counting only required models not yet on disk, and is stepped
 * down if it does not fit. The raw-value and caption helpers give the stored and displayed forms
 * of the two choice enums.
 */
#include "coordination/ModelDiagnosticService.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "refinement/TextRefinementProvider.h"

PARLWISE_DEFINE_LOG(lcModelDiagnostic, "ModelDiagnosticService")

namespace parlwise {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("ModelDiagnosticService", text); }

// Looks in the speech registry first, using the entry's size hint, and otherwise uses the
// language-model catalog's disk size. An unknown ID or unparsable text gives 0, adding nothing to
// the download total.
uint64_t downloadSize(const QString& id) {
  if (const EngineRow* row = EngineRegistry::rowForModel(id))
    if (const SpeechModelEntry* entry = row->model(id)) return parseSizeString(entry->sizeHint);
  const LLMModelInfo* entry = llmCatalogEntry(id);
  return entry ? parseSizeString(entry->diskSize) : 0;
}

}  // namespace

bool isRequiredModelOnDisk(const QString& modelID) {
  // Any ID outside the speech registry is treated as a language model.
  if (!EngineRegistry::rowForModel(modelID)) return LLMService::isModelDownloaded(modelID);
  try {
    return safetensorsWeightsComplete(qwen3ModelDirectory(modelID));
  } catch (const std::exception&) {
    return false;  // a folder that cannot be made counts as missing
  }
}

// These strings are the form written into the user prompt and read back by the FromRawValue
// helpers.
QString rawValue(UsageType usage) {
  switch (usage) {
    case UsageType::business: return QStringLiteral("business");
    case UsageType::casual: return QStringLiteral("casual");
    case UsageType::creative: return QStringLiteral("creative");
  }
  return {};
}

QString rawValue(PriorityType priority) {
  switch (priority) {
    case PriorityType::speed: return QStringLiteral("speed");
    case PriorityType::balanced: return QStringLiteral("balanced");
    case PriorityType::accuracy: return QStringLiteral("accuracy");
  }
  return {};
}

// Matches exact, case-sensitive raw values; any other text gives nullopt.
std::optional<UsageType> usageTypeFromRawValue(const QString& raw) {
  for (UsageType u : {UsageType::business, UsageType::casual, UsageType::creative})
    if (rawValue(u) == raw) return u;
  return std::nullopt;
}

std::optional<PriorityType> priorityTypeFromRawValue(const QString& raw) {
  for (PriorityType p : {PriorityType::speed, PriorityType::balanced, PriorityType::accuracy})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

QString caption(UsageType usage) {
  switch (usage) {
    case UsageType::business: return tr("Business documents");
    case UsageType::casual: return tr("Simple text with punctuation and line breaks");
    case UsageType::creative: return tr("Plain text without formatting");
  }
  return {};
}

QString caption(PriorityType priority) {
  switch (priority) {
    case PriorityType::speed: return tr("Prioritize speed");
    case PriorityType::balanced: return tr("Balance speed and accuracy");
    case PriorityType::accuracy: return tr("Prioritize accuracy");
  }
  return {};
}

// An empty freeBytes falls back to availableDiskSpace. A reply parses only when its mode is text
// that appModeFromRawValue accepts.
ModelDiagnosticService::ModelDiagnosticService(std::function<uint64_t()> freeBytes)
    : systemPrompt_(QStringLiteral(
          "You are an AI model configuration advisor for Parlwise, a voice-to-text app for Mac.\n"
          "Recommend the best mode based on the user's device and preferences.\n"
          "\n"
          "Available modes:\n"
          "- plainText: Built-in speech engine. No download. Minimal memory.\n"
          "- balance: On-device speech recognition with Parlwise Refiner text formatting. ~4GB memory.\n"
          "- bestQuality: Built-in speech recognition with MLX Qwen3.5-4B text formatting. ~4GB memory.\n"
          "\n"
          "Respond ONLY with a single JSON object (no markdown, no code fences):\n"
          "{\"mode\":\"plainText|balance|bestQuality\",\"keigo\":true|false,\"explanation\":\"2-3 sentence "
          "explanation\"}\n"
          "\n"
          "Rules:\n"
          "- keigo=true only for business/formal usage\n"
          "- Consider device RAM: recommend modes that use at most half of device RAM\n"
          "- Write explanation in the user's system language")),
      freeBytes_(freeBytes ? std::move(freeBytes) : std::function<uint64_t()>(&availableDiskSpace)) {}

QString ModelDiagnosticService::userPrompt(UsageType usage, PriorityType priority, const DeviceInfo& device) {
  // RAM is rounded with "%.0f", so 15.6 GB is written as 16. Usage and priority appear as raw
  // values, for example "Usage: casual".
  return QStringLiteral("Device: ") + device.modelName + QStringLiteral("\nRAM: ") +
         QString::asprintf("%.0f", device.memoryGB) + QStringLiteral(" GB\nOS: ") + device.osVersion +
         QStringLiteral("\nUsage: ") + rawValue(usage) + QStringLiteral("\nPriority: ") + rawValue(priority);
}

std::optional<DiagnosticResult> ModelDiagnosticService::parseDiagnosticAnswer(const QString& answer) {
  // Takes the span from the first '{' to the last '}', so prose or fences around the object are
  // dropped before JSON parsing.
  const qsizetype open = answer.indexOf(QLatin1Char('{'));
  const qsizetype close = answer.lastIndexOf(QLatin1Char('}'));
  if (open < 0 || close < 0 || close < open) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(answer.mid(open, close - open + 1).toUtf8());
  if (!document.isObject() || document.object().isEmpty()) return std::nullopt;
  const QJsonObject o = document.object();
  const QJsonValue modeValue = o.value(QLatin1String("mode"));
  const QJsonValue explanation = o.value(QLatin1String("explanation"));
  if (!modeValue.isString() || !explanation.isString()) return std::nullopt;
  const std::optional<AppMode> mode = appModeFromRawValue(modeValue.toString());
  // An unknown mode, or develop, rejects the whole reply. A missing or non-boolean keigo simply
  // counts as false.
  if (!mode || *mode == AppMode::develop) return std::nullopt;
  const QJsonValue keigo = o.value(QLatin1String("keigo"));
  return DiagnosticResult{*mode, keigo.isBool() && keigo.toBool(), explanation.toString()};
}

// Develop has no recommendation text and returns an empty string. Memory is rounded as in
// userPrompt.
QString ModelDiagnosticService::recommendationExplanation(AppMode mode, double memoryGB) {
  const QString memory = QString::asprintf("%.0f", memoryGB);
  switch (mode) {
    case AppMode::plainText:
      return tr("Plain Text Mode is recommended for your device (%1 GB RAM). Fast transcription without any model "
                "downloads.").arg(memory);
    case AppMode::balance:
      return tr("Balance Mode is recommended for your device (%1 GB RAM). On-device AI provides smart formatting "
                "with good performance.").arg(memory);
    case AppMode::bestQuality:
      return tr("High Quality Mode is recommended for your device (%1 GB RAM). Dual AI models deliver the highest "
                "accuracy.").arg(memory);
    case AppMode::develop:
      break;
  }
  return {};
}

uint64_t ModelDiagnosticService::downloadBytesNeeded(AppMode mode) {
  uint64_t bytes = 0;
  for (const QString& id : requiredModelIDs(mode)) {
    // Models already on disk cost nothing, so a fully downloaded mode needs 0.
    if (!isRequiredModelOnDisk(id)) bytes += downloadSize(id);
  }
  return bytes;
}

AppMode ModelDiagnosticService::modeFittingDiskSpace(AppMode mode) {
  return modeFittingDiskSpace(mode, availableDiskSpace());
}

AppMode ModelDiagnosticService::modeFittingDiskSpace(AppMode mode, uint64_t available) {
  auto fits = [available](AppMode m) {
    const uint64_t needed = downloadBytesNeeded(m);
    // A zero need always fits; otherwise the download plus a 1,000,000,000-byte margin must fit.
    // Example: 3,000,000,000 needed with 3,500,000,000 free gives 4,000,000,000, which exceeds the
    // free space, so the mode does not fit.
    return needed == 0 || needed + kDiskMarginBytes <= available;
  };
  // Plain text is returned without a check and is the last fallback. Only bestQuality tries
  // balance before dropping to plain text.
  if (mode == AppMode::plainText || fits(mode)) return mode;
  if (mode == AppMode::bestQuality && fits(AppMode::balance)) return AppMode::balance;
  return AppMode::plainText;
}

QCoro::Task<DiagnosticResult> ModelDiagnosticService::diagnose(UsageType usage, PriorityType priority,
                                                                DeviceInfo device, LLMService& llmService,
                                                                TextRefinementProvider* systemModel) {
  const QString user = userPrompt(usage, priority, device);
  const QString system = systemPrompt_;
  std::optional<DiagnosticResult> result;
  // A missing or unparsable reply leaves result empty and falls through to the next source.
  if (systemModel && systemModel->isAvailable()) {
    auto asking = systemModel->chat(system, user, 500);
    if (const std::optional<QString> answer = co_await std::move(asking)) result = parseDiagnosticAnswer(*answer);
  }
  if (!result && llmService.loadedModelID()) {
    auto asking = llmService.chat(system, user, 500);
    if (const std::optional<QString> answer = co_await std::move(asking)) result = parseDiagnosticAnswer(*answer);
  }
  if (!result) {
    // Creative usage always gives plainText. Otherwise accuracy gives bestQuality and everything
    // else gives balance. Keigo is set only for business usage.
    const AppMode mode = usage == UsageType::creative     ? AppMode::plainText
                         : priority == PriorityType::accuracy ? AppMode::bestQuality
                                                              : AppMode::balance;
    result = DiagnosticResult{mode, usage == UsageType::business, recommendationExplanation(mode, device.memoryGB)};
  }
  // Runs on every result, a model's reply included, using the injected free-space reader. A
  // downgrade also replaces the explanation with a storage notice.
  const AppMode fitting = modeFittingDiskSpace(result->mode, freeBytes_());
  if (fitting != result->mode) {
    qCInfo(lcModelDiagnostic, "Downgraded %s → %s due to disk space", qUtf8Printable(rawValue(result->mode)),
           qUtf8Printable(rawValue(fitting)));
    result->mode = fitting;
    result->explanation = tr("A lighter mode was selected due to limited storage space. Free up disk space to use "
                             "higher quality modes.");
  }
  co_return *result;
}

}  // namespace parlwise
