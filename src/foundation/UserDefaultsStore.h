#pragma once
// The user-defaults domain: one JSON file of typed values under string keys, kept in memory
// and written whole and atomically on every assignment. Booleans, numbers, strings and data
// keep their kinds in the file (data as {"$data": base64}).
#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <optional>

#include "foundation/JsonCoding.h"

namespace parlwise {

class UserDefaultsStore {
 public:
  // The one store over $XDG_CONFIG_HOME/Parlwise/defaults.json, made on first use.
  static UserDefaultsStore& shared();
  static QString standardFilePath();

  // A store over any file; tests and the shared instance use this. A missing file is an
  // empty domain. A file that cannot be read or is not a JSON object is renamed to
  // "<name>.damaged-<UTC time>" before anything is written, and the domain starts empty.
  explicit UserDefaultsStore(QString filePath);

  UserDefaultsStore(const UserDefaultsStore&) = delete;
  UserDefaultsStore& operator=(const UserDefaultsStore&) = delete;

  QString filePath() const { return filePath_; }

  // True when an existing file could not be loaded: the values are defaults, not the user's.
  bool loadFailed() const { return loadFailed_; }
  // Where the damaged file was set aside; empty when it was not (or could not be) moved.
  QString damagedFilePath() const { return damagedFilePath_; }

  // Raw domain access.
  bool contains(const QString& key) const;
  // The stored value with its kind: Bool, Double (numbers), String or ByteArray; absent: none.
  std::optional<QVariant> object(const QString& key) const;
  void set(const QString& key, bool value);
  void set(const QString& key, int value) { set(key, static_cast<qint64>(value)); }
  void set(const QString& key, qint64 value);
  void set(const QString& key, double value);
  void set(const QString& key, const QString& value);
  void set(const QString& key, const char* value) { set(key, QString::fromUtf8(value)); }
  void setData(const QString& key, const QByteArray& value);
  void remove(const QString& key);

  // Typed readings with the domain's coercions.
  // A Boolean, or a number that is exactly 0 or 1; anything else (or absent) gives `fallback`.
  bool boolForKey(const QString& key, bool fallback) const;
  // Any stored value read as an integer (numbers truncated, leading digits of a string
  // parsed, Booleans 0/1, anything else 0); absent gives `fallback`.
  qint64 integerForKey(const QString& key, qint64 fallback) const;
  // Like integerForKey, as floating point.
  double doubleForKey(const QString& key, double fallback) const;
  // A stored string, or a stored number (Booleans are 0 and 1) as its text; otherwise none.
  std::optional<QString> stringForKey(const QString& key) const;
  // Stored data; otherwise none.
  std::optional<QByteArray> dataForKey(const QString& key) const;

  // The data under `key` decoded as JSON into T; none when absent, not data, or not decodable.
  template <typename T>
  std::optional<T> decoded(const QString& key) const {
    const std::optional<QByteArray> bytes = dataForKey(key);
    if (!bytes) return std::nullopt;
    return json::decodeBytes<T>(*bytes);
  }

  // Stores `value` as compact JSON data; when it cannot be encoded the key keeps its value.
  template <typename T>
  bool setEncoded(const T& value, const QString& key) {
    const std::optional<QByteArray> bytes = json::encodeBytes(value);
    if (!bytes) return false;
    setData(key, *bytes);
    return true;
  }

 private:
  void storeLocked(const QString& key, const QVariant& value);
  void writeLocked() const;

  void setDamagedFileAside();

  QString filePath_;
  bool loadFailed_ = false;
  QString damagedFilePath_;
  mutable std::mutex mutex_;
  QVariantMap values_;
};

}  // namespace parlwise
