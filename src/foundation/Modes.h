#pragma once
// Small shared value types: the application modes, the own speech engines, the overlay
// modes and one row of the replacement-dictionary editor.
#include <QString>
#include <QStringList>
#include <QUuid>
#include <array>
#include <optional>

namespace parlwise {

enum class AppMode { plainText, balance, bestQuality, develop };

inline constexpr std::array<AppMode, 4> kAllAppModes{AppMode::plainText, AppMode::balance, AppMode::bestQuality,
                                                     AppMode::develop};

std::optional<AppMode> appModeFromRawValue(const QString& raw);
QString rawValue(AppMode mode);
// The localised title (the English text is the translation key).
QString title(AppMode mode);
// The mode's own speech model and language model; empty where the mode has none. The first-run
// wizard prepares what balance names, so both agree on one setup.
QString modeSpeechModelID(AppMode mode);
QString modeLanguageModelID(AppMode mode);
// Models that must be on disk before the mode can be used, speech model first.
QStringList requiredModelIDs(AppMode mode);

enum class ASREngine { qwen, cohere, qwenCoreML };

std::optional<ASREngine> asrEngineFromRawValue(const QString& raw);
QString rawValue(ASREngine engine);

enum class FloatingBarMode { hidden, compact, streaming };

struct HintWord {
  QUuid id;
  QString source;
  QString target;

  HintWord(QString source, QString target)
      : id(QUuid::createUuid()), source(std::move(source)), target(std::move(target)) {}
};

}  // namespace parlwise
