/*
 * Recommends an app mode from the user's usage and priority and the machine's name, memory and OS.
 * diagnose builds one user prompt and asks the refinement provider first, then the loaded LLM, and
 * parses the JSON from each answer. When neither gives a usable answer it falls back to fixed
 * rules. The chosen mode is then passed through the disk check, which lowers it when the missing
 * model bytes plus a margin exceed free space. The Disk callbacks are the only state beyond the
 * system prompt, so the disk rule can run without the real file system.
 */
#include "refinement/ModelDiagnosticService.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <unistd.h>

#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "refinement/LLMService.h"
#include "refinement/LanguageModelStorage.h"
#include "refinement/TextRefinementProvider.h"

PARLWISE_DEFINE_LOG(lcModelDiagnostic, "ModelDiagnostic")

namespace parlwise {
namespace {

// Headroom required on top of the missing download bytes: 1 GB in decimal units.
constexpr uint64_t kDiskMargin = 1'000'000'000;
// The answer token cap for both chat paths.
constexpr int kMaxAnswerTokens = 500;

// Strings are looked up under the "ModelDiagnostic" translation context.
QString tr(const char* text) { return QCoreApplication::translate("ModelDiagnostic", text); }

// Whole gigabytes, rounded: 7.6 gives "8".
QString memoryText(double memoryGB) { return QString::asprintf("%.0f", memoryGB); }

}  // namespace

// These raw words go into the user prompt and the log; an enum value outside the cases gives an
// empty string.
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

QString localizedDescription(UsageType usage) {
  switch (usage) {
    case UsageType::business: return tr("Business documents");
    case UsageType::casual: return tr("Simple text with punctuation and line breaks");
    case UsageType::creative: return tr("Plain text without formatting");
  }
  return {};
}

QString localizedDescription(PriorityType priority) {
  switch (priority) {
    case PriorityType::speed: return tr("Prioritize speed");
    case PriorityType::balanced: return tr("Balance speed and accuracy");
    case PriorityType::accuracy: return tr("Prioritize accuracy");
  }
  return {};
}

DiagnosticDevice DiagnosticDevice::current() {
  DiagnosticDevice device;
  // The DMI product name; where the file cannot be read or is blank, the host name is used
  // instead.
  QFile product(QStringLiteral("/sys/class/dmi/id/product_name"));
  if (product.open(QIODevice::ReadOnly)) device.modelName = QString::fromUtf8(product.readAll()).trimmed();
  if (device.modelName.isEmpty()) device.modelName = QSysInfo::machineHostName();
  // Physical memory is pages times page size. If sysconf fails it returns -1 and memoryGB stays 0.
  // Example: 4,194,304 pages of 4096 bytes gives 16.0.
  const double pages = double(sysconf(_SC_PHYS_PAGES)), pageSize = double(sysconf(_SC_PAGESIZE));
  if (pages > 0 && pageSize > 0) device.memoryGB = pages * pageSize / (1024.0 * 1024.0 * 1024.0);
  device.osVersion = QSysInfo::prettyProductName();
  return device;
}

ModelDiagnosticService::Disk ModelDiagnosticService::Disk::system() {
  // The default measures the real free space and the bytes still missing for the mode's required
  // models.
  return {[] { return availableDiskSpace(); }, [](AppMode mode) { return missingDownloadBytes(requiredModelIDs(mode)); }};
}

ModelDiagnosticService::ModelDiagnosticService(QString systemPrompt, Disk disk)
    : systemPrompt_(std::move(systemPrompt)), disk_(std::move(disk)) {}

QString ModelDiagnosticService::advisorPrompt() {
  return QStringList{
      QStringLiteral("You are an AI model configuration advisor for Parlwise, a voice-to-text app for Mac."),
      QStringLiteral("Recommend the best mode based on the user's device and preferences."),
      QString(),
      QStringLiteral("Available modes:"),
      QStringLiteral("- plainText: Built-in speech engine. No download. Minimal memory."),
      QStringLiteral("- balance: On-device speech recognition with Parlwise Refiner text formatting. ~4GB memory."),
      QStringLiteral("- bestQuality: Built-in speech recognition with MLX Qwen3.5-4B text formatting. ~4GB memory."),
      QString(),
      QStringLiteral("Respond ONLY with a single JSON object (no markdown, no code fences):"),
      QStringLiteral(R"({"mode":"plainText|balance|bestQuality","keigo":true|false,"explanation":"2-3 sentence explanation"})"),
      QString(),
      QStringLiteral("Rules:"),
      QStringLiteral("- keigo=true only for business/formal usage"),
      QStringLiteral("- Consider device RAM: recommend modes that use at most half of device RAM"),
      QStringLiteral("- Write explanation in the user's system language"),
  }
      .join(QLatin1Char('\n'));
}

// Example: "Device: X\nRAM: 16 GB\nOS: Y\nUsage: casual\nPriority: speed".
QString ModelDiagnosticService::userPrompt(UsageType usage, PriorityType priority, const DiagnosticDevice& device) {
  return QStringLiteral("Device: ") + device.modelName + QStringLiteral("\nRAM: ") + memoryText(device.memoryGB) +
         QStringLiteral(" GB\nOS: ") + device.osVersion + QStringLiteral("\nUsage: ") + rawValue(usage) +
         QStringLiteral("\nPriority: ") + rawValue(priority);
}

std::optional<DiagnosticResult> ModelDiagnosticService::parseDiagnosticAnswer(const QString& answer) {
  // The span from the first '{' to the last '}' is taken, so prose or code fences around the
  // object are dropped. Example: "Sure: {…} done" keeps only "{…}".
  const qsizetype open = answer.indexOf(QLatin1Char('{')), close = answer.lastIndexOf(QLatin1Char('}'));
  if (open < 0 || close < 0 || close < open) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(answer.mid(open, close - open + 1).toUtf8());
  // Text that is not a JSON object, or an empty object, is treated as no answer.
  if (!doc.isObject() || doc.object().isEmpty()) return std::nullopt;
  const QJsonObject object = doc.object();
  const auto mode = appModeFromRawValue(object.value(QLatin1String("mode")).toString());
  // The mode must be a JSON string naming a known mode; develop is never accepted from the model.
  if (!object.value(QLatin1String("mode")).isString() || !mode || *mode == AppMode::develop) return std::nullopt;
  const QJsonValue explanation = object.value(QLatin1String("explanation"));
  if (!explanation.isString()) return std::nullopt;
  const QJsonValue keigo = object.value(QLatin1String("keigo"));
  // A missing or non-boolean keigo value counts as false.
  return DiagnosticResult{*mode, keigo.isBool() && keigo.toBool(), explanation.toString()};
}

QString ModelDiagnosticService::recommendationExplanation(AppMode mode, double memoryGB) {
  const QString memory = memoryText(memoryGB);
  switch (mode) {
    case AppMode::plainText:
      return tr("Plain Text Mode is recommended for your device (%1 GB RAM). Fast transcription without any model "
                "downloads.")
          .arg(memory);
    case AppMode::balance:
      return tr("Balance Mode is recommended for your device (%1 GB RAM). On-device AI provides smart formatting with "
                "good performance.")
          .arg(memory);
    case AppMode::bestQuality:
      return tr("High Quality Mode is recommended for your device (%1 GB RAM). Dual AI models deliver the highest "
                "accuracy.")
          .arg(memory);
    // develop has no recommendation text.
    case AppMode::develop: return {};
  }
  return {};
}

// Creative usage always gives plainText. Other usages give bestQuality for accuracy and balance
// otherwise. keigo is set only for business. Memory affects only the explanation text.
DiagnosticResult ModelDiagnosticService::ruleResult(UsageType usage, PriorityType priority, double memoryGB) {
  AppMode mode = AppMode::plainText;
  if (usage != UsageType::creative) mode = priority == PriorityType::accuracy ? AppMode::bestQuality : AppMode::balance;
  return {mode, usage == UsageType::business, recommendationExplanation(mode, memoryGB)};
}

// plainText is never checked, and bestQuality may step down to balance before falling to
// plainText. Example: 5e9 bytes free and bestQuality missing 4.5e9 needs 5.5e9 and does not fit;
// balance then fits if its models are all present.
AppMode ModelDiagnosticService::modeFittingDiskSpace(AppMode mode) const {
  // Without a freeBytes callback free space is 0, so any mode that still needs bytes fails.
  const uint64_t free = disk_.freeBytes ? disk_.freeBytes() : 0;
  auto fits = [&](AppMode m) {
    const uint64_t needed = disk_.bytesNeeded ? disk_.bytesNeeded(m) : 0;
    // A mode with nothing left to download fits whatever the free space.
    return needed == 0 || needed + kDiskMargin <= free;
  };
  if (mode == AppMode::plainText || fits(mode)) return mode;
  if (mode == AppMode::bestQuality && fits(AppMode::balance)) return AppMode::balance;
  return AppMode::plainText;
}

QCoro::Task<DiagnosticResult> ModelDiagnosticService::diagnose(UsageType usage, PriorityType priority,
                                                               DiagnosticDevice device, LLMService* llmService,
                                                               TextRefinementProvider* provider) {
  const QString prompt = userPrompt(usage, priority, device);
  std::optional<DiagnosticResult> result;
  // A provider that answers unusably falls through to the loaded LLM and then to the rules.
  if (provider && provider->isAvailable()) {
    auto asking = provider->chat(systemPrompt_, prompt, kMaxAnswerTokens);
    if (auto answer = co_await std::move(asking)) result = parseDiagnosticAnswer(*answer);
  }
  // The LLM is asked only when a model is already loaded.
  if (!result && llmService && llmService->loadedModelID()) {
    auto asking = llmService->chat(systemPrompt_, prompt, kMaxAnswerTokens);
    if (auto answer = co_await std::move(asking)) result = parseDiagnosticAnswer(*answer);
  }
  if (!result) result = ruleResult(usage, priority, device.memoryGB);
  // The disk check applies to model answers and rule results alike. A downgrade replaces the
  // explanation but keeps keigo.
  const AppMode fitting = modeFittingDiskSpace(result->mode);
  if (fitting != result->mode) {
    qCInfo(lcModelDiagnostic, "Downgraded %s → %s due to disk space", qUtf8Printable(rawValue(result->mode)),
           qUtf8Printable(rawValue(fitting)));
    result->mode = fitting;
    result->explanation =
        tr("A lighter mode was selected due to limited storage space. Free up disk space to use higher quality modes.");
  }
  co_return *result;
}

}  // namespace parlwise
