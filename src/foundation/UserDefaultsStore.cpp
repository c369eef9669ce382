/*
 * Keeps the defaults map in memory under a mutex, loads it once from a JSON file in the
 * constructor and rewrites the whole file after each set or remove. fromFileValue and toFileValue
 * translate between QVariant kinds and JSON, wrapping byte arrays in a one-key "$data" object. The
 * typed readers go through object() and coerce what they find. A file that fails to load is
 * renamed aside and loadFailed_ is set, so the first write does not overwrite it.
 */
#include "foundation/UserDefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QJsonObject>
#include <QDateTime>
#include <cmath>

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

PARLWISE_DEFINE_LOG(lcDefaults, "UserDefaults")

namespace parlwise {
namespace {
const QString kDataTag = QStringLiteral("$data");

// Reading back loses the integer kind: every JSON number becomes a Double, so a qint64 stored
// before a restart reads as a double afterwards. Null, arrays, and objects other than a lone
// string "$data" give an invalid QVariant, which the constructor drops.
QVariant fromFileValue(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      return value.toBool();
    case QJsonValue::Double:
      return value.toDouble();
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Object: {
      const QJsonObject object = value.toObject();
      if (object.size() == 1 && object.value(kDataTag).isString())
        return QByteArray::fromBase64(object.value(kDataTag).toString().toLatin1());
      return {};
    }
    default:
      return {};
  }
}

// The set overloads store only these five kinds. int is widened to qint64 before it gets here, so
// the null default is not reached through them.
QJsonValue toFileValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::Double:
      return value.toDouble();
    case QMetaType::QString:
      return value.toString();
    case QMetaType::QByteArray:
      return QJsonObject{{kDataTag, QString::fromLatin1(value.toByteArray().toBase64())}};
    default:
      return {};
  }
}

bool isNumber(const QVariant& value) {
  return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::LongLong;
}

// Leading white space, an optional sign, then digits (and for doubles a fraction and
// exponent), as the domain reads numbers out of strings; no number gives 0.
double leadingNumber(const QString& text, bool allowFraction) {
  // Trimming and converting to UTF-8 give the C parsers a NUL-terminated string. Parsing stops at
  // the first character that does not fit, so " 42px" gives 42 and "px" gives 0.
  const QByteArray utf8 = text.trimmed().toUtf8();
  const char* begin = utf8.constData();
  char* end = nullptr;
  if (allowFraction) {
    const double value = std::strtod(begin, &end);
    // strtod also accepts "inf" and "nan"; those non-finite results map to 0, like text with no
    // number.
    return end == begin || !std::isfinite(value) ? 0.0 : value;
  }
  const long long value = std::strtoll(begin, &end, 10);
  return end == begin ? 0.0 : static_cast<double>(value);
}
}  // namespace

QString UserDefaultsStore::standardFilePath() {
  return paths::configuration() + QStringLiteral("/defaults.json");
}

UserDefaultsStore& UserDefaultsStore::shared() {
  // Built once, on the first call, from the standard path.
  static UserDefaultsStore instance(standardFilePath());
  return instance;
}

UserDefaultsStore::UserDefaultsStore(QString filePath) : filePath_(std::move(filePath)) {
  QFile file(filePath_);
  // A missing file is not a failure: the map stays empty and loadFailed_ stays false.
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    qCCritical(lcDefaults) << "Cannot read the defaults file" << filePath_ << file.errorString();
    setDamagedFileAside();
    return;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  file.close();
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    qCCritical(lcDefaults) << "The defaults file is not a JSON object:" << filePath_ << error.errorString();
    setDamagedFileAside();
    return;
  }
  const QJsonObject root = doc.object();
  // A value whose kind cannot be read back is skipped on its own rather than failing the whole
  // load.
  for (auto it = root.begin(); it != root.end(); ++it) {
    const QVariant value = fromFileValue(it.value());
    if (value.isValid()) values_.insert(it.key(), value);
  }
}

void UserDefaultsStore::setDamagedFileAside() {
  // The next write would replace the user's settings with defaults: keep the file for them.
  loadFailed_ = true;
  // The suffix is the UTC time to the second. QFile::rename does not replace an existing file, so
  // a clash within the same second goes to the else branch and damagedFilePath_ stays empty.
  const QString aside =
      filePath_ + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  if (QFile::rename(filePath_, aside)) {
    damagedFilePath_ = aside;
    qCCritical(lcDefaults) << "The damaged defaults file was kept as" << aside;
  } else {
    qCCritical(lcDefaults) << "Cannot set the damaged defaults file aside:" << filePath_;
  }
}

bool UserDefaultsStore::contains(const QString& key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

std::optional<QVariant> UserDefaultsStore::object(const QString& key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  return *it;
}

void UserDefaultsStore::set(const QString& key, bool value) {
  std::lock_guard lock(mutex_);
  // Every setter writes the whole file while holding the lock, so concurrent setters take turns
  // and each write sees a complete map.
  storeLocked(key, value);
}
void UserDefaultsStore::set(const QString& key, qint64 value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, value);
}
void UserDefaultsStore::set(const QString& key, double value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, value);
}
void UserDefaultsStore::set(const QString& key, const QString& value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, value);
}
void UserDefaultsStore::setData(const QString& key, const QByteArray& value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, value);
}
void UserDefaultsStore::remove(const QString& key) {
  std::lock_guard lock(mutex_);
  values_.remove(key);
  writeLocked();
}

bool UserDefaultsStore::boolForKey(const QString& key, bool fallback) const {
  // object() takes the lock itself and returns the value by value, so the coercion below runs
  // without the lock.
  const std::optional<QVariant> value = object(key);
  if (!value) return fallback;
  if (value->typeId() == QMetaType::Bool) return value->toBool();
  if (isNumber(*value)) {
    const double number = value->toDouble();
    // Only exactly 0 or 1 count: 2 or 0.5 fall through to `fallback`, as do strings.
    if (number == 0.0) return false;
    if (number == 1.0) return true;
  }
  return fallback;
}

qint64 UserDefaultsStore::integerForKey(const QString& key, qint64 fallback) const {
  const std::optional<QVariant> value = object(key);
  if (!value) return fallback;
  if (value->typeId() == QMetaType::Bool) return value->toBool() ? 1 : 0;
  if (value->typeId() == QMetaType::LongLong) return value->toLongLong();
  if (value->typeId() == QMetaType::Double) {
    // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. Past about ±9.2e18 the cast would
    // leave the qint64 range, so those values and non-finite ones give 0.
    const double number = std::trunc(value->toDouble());
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return 0;
    return static_cast<qint64>(number);
  }
  if (value->typeId() == QMetaType::QString) {
    // Only a leading decimal integer is read: "12.7" gives 12 and "abc" gives 0, not `fallback`.
    const double number = leadingNumber(value->toString(), false);
    return static_cast<qint64>(number);
  }
  // A present value of another kind, such as data, gives 0, not `fallback`.
  return 0;
}

double UserDefaultsStore::doubleForKey(const QString& key, double fallback) const {
  const std::optional<QVariant> value = object(key);
  if (!value) return fallback;
  if (value->typeId() == QMetaType::Bool) return value->toBool() ? 1.0 : 0.0;
  if (isNumber(*value)) return value->toDouble();
  if (value->typeId() == QMetaType::QString) return leadingNumber(value->toString(), true);
  return 0.0;
}

std::optional<QString> UserDefaultsStore::stringForKey(const QString& key) const {
  const std::optional<QVariant> value = object(key);
  if (!value) return std::nullopt;
  if (value->typeId() == QMetaType::QString) return value->toString();
  // The domain keeps Booleans as the numbers 0 and 1.
  if (value->typeId() == QMetaType::Bool) return value->toBool() ? QStringLiteral("1") : QStringLiteral("0");
  if (value->typeId() == QMetaType::LongLong) return QString::number(value->toLongLong());
  // Uses the shortest text that reads back to the same double, so 0.1 gives "0.1" and 3.0 gives
  // "3".
  if (value->typeId() == QMetaType::Double) return QString::number(value->toDouble(), 'g', QLocale::FloatingPointShortest);
  return std::nullopt;
}

std::optional<QByteArray> UserDefaultsStore::dataForKey(const QString& key) const {
  const std::optional<QVariant> value = object(key);
  if (!value || value->typeId() != QMetaType::QByteArray) return std::nullopt;
  return value->toByteArray();
}

// The caller must hold mutex_.
void UserDefaultsStore::storeLocked(const QString& key, const QVariant& value) {
  values_.insert(key, value);
  writeLocked();
}

// The caller must hold mutex_. The map has already changed when this runs, so after a failed write
// the new value still reads back in this process while the file keeps older content.
void UserDefaultsStore::writeLocked() const {
  QJsonObject root;
  for (auto it = values_.constBegin(); it != values_.constEnd(); ++it) root.insert(it.key(), toFileValue(it.value()));

  const QString folder = QFileInfo(filePath_).absolutePath();
  if (!QDir().mkpath(folder)) {
    qCWarning(lcDefaults) << "Cannot create the settings folder" << folder << "; settings stay in memory";
    return;
  }
  // Settings may hold private choices: owner only.
  try {
    // A FileWriteError is caught here, so setters never throw from a failed save.
    writeFileAtomically(filePath_, QJsonDocument(root).toJson(QJsonDocument::Indented), kOwnerOnly);
  } catch (const FileWriteError& e) {
    qCCritical(lcDefaults).noquote() << "Cannot save the defaults file:" << e.description()
                                     << "; settings stay in memory";
  }
}

}  // namespace parlwise
