#pragma once
// The journal record of the dictation in progress.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlwise {

enum class RecoveryStage { recording, transcribing };

struct RecoverySession {
  QUuid sessionID;
  QDateTime startedAt;
  QString language;
  QString engine;
  QString rawText;
  RecoveryStage stage = RecoveryStage::recording;
  QDateTime updatedAt;

  // Compact JSON with the seven field names as keys, dates as ISO 8601 UTC whole seconds.
  QByteArray toJson() const;
  // All seven keys with their types are required; the error text says what is wrong.
  static std::optional<RecoverySession> fromJson(const QByteArray& json, QString* error = nullptr);
};

}  // namespace parlwise
