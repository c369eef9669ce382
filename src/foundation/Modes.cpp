/*
 * Maps the mode and engine enums to their stored raw strings and back, gives each mode a
 * translated title, and names the models each mode depends on. Parsing raw text works by trying
 * each enum value against rawValue, so a new value needs its string in rawValue and, for engines,
 * an entry in the lookup list.
 */
#include "foundation/Modes.h"

#include <QCoreApplication>

namespace parlwise {

QString rawValue(AppMode mode) {
  switch (mode) {
    case AppMode::plainText: return QStringLiteral("plainText");
    case AppMode::balance: return QStringLiteral("balance");
    case AppMode::bestQuality: return QStringLiteral("bestQuality");
    case AppMode::develop: return QStringLiteral("develop");
  }
  // Reached only for a value outside the listed enumerators; the result is an empty string.
  return {};
}

// Matching is exact and case-sensitive. Unknown or empty text gives nullopt.
std::optional<AppMode> appModeFromRawValue(const QString& raw) {
  for (AppMode mode : kAllAppModes)
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

QString title(AppMode mode) {
  switch (mode) {
    case AppMode::plainText: return QCoreApplication::translate("AppMode", "Plain Text Mode");
    case AppMode::balance: return QCoreApplication::translate("AppMode", "Balance Mode");
    case AppMode::bestQuality: return QCoreApplication::translate("AppMode", "High Quality Mode");
    case AppMode::develop: return QCoreApplication::translate("AppMode", "Develop Mode");
  }
  return {};
}

QString modeSpeechModelID(AppMode mode) {
  return mode == AppMode::balance ? QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit") : QString();
}

QString modeLanguageModelID(AppMode mode) {
  switch (mode) {
    case AppMode::balance: return QStringLiteral("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");
    case AppMode::bestQuality: return QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit");
    case AppMode::plainText:
    case AppMode::develop: break;
  }
  return {};
}

// Example: balance gives both IDs, speech model first; bestQuality gives only its language model;
// plainText and develop give an empty list.
QStringList requiredModelIDs(AppMode mode) {
  QStringList ids;
  for (const QString& id : {modeSpeechModelID(mode), modeLanguageModelID(mode)})
    if (!id.isEmpty()) ids << id;
  return ids;
}

QString rawValue(ASREngine engine) {
  switch (engine) {
    case ASREngine::qwen: return QStringLiteral("qwen");
    case ASREngine::cohere: return QStringLiteral("cohere");
    case ASREngine::qwenCoreML: return QStringLiteral("qwen_coreml");
  }
  return {};
}

std::optional<ASREngine> asrEngineFromRawValue(const QString& raw) {
  // This list is kept separately from the enum, so a new engine must be added here too or it will
  // never parse.
  for (ASREngine engine : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML})
    if (rawValue(engine) == raw) return engine;
  return std::nullopt;
}

}  // namespace parlwise
