#pragma once
// Damages one value of a checkpoint's JSON file at a time and puts the healthy file back: the
// cases of a table of bad checkpoints share one generated checkpoint.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlwise::test {

// One damaged value and a text the failed load must contain.
struct Damage {
  QString path;
  QJsonValue value;
  const char* expected;
};

class DamagedConfig {
 public:
  explicit DamagedConfig(QString file) : file_(std::move(file)) {
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + file_.toStdString());
    healthy_ = f.readAll();
  }
  ~DamagedConfig() {
    if (restoreOnExit_) restore();
  }
  // Leaves the last damage in place when this goes.
  void keepDamaged() { restoreOnExit_ = false; }

  // Sets `path` ("thinker_config/audio_config/d_model") to `value`; objects on the way are made.
  void set(const QString& path, const QJsonValue& value) const {
    QJsonObject root = QJsonDocument::fromJson(healthy_).object();
    const QStringList keys = path.split('/');
    std::function<void(QJsonObject&, int)> put = [&](QJsonObject& o, int i) {
      if (i == keys.size() - 1) {
        o[keys[i]] = value;
        return;
      }
      QJsonObject inner = o[keys[i]].toObject();
      put(inner, i + 1);
      o[keys[i]] = inner;
    };
    put(root, 0);
    write(QJsonDocument(root).toJson());
  }
  void write(const QByteArray& contents) const {
    QFile f(file_);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + file_.toStdString());
    f.write(contents);
  }
  void remove() const { QFile::remove(file_); }
  void restore() const { write(healthy_); }

  // Whole-file damage every JSON reader must refuse naming the file.
  static QList<QByteArray> garbage() {
    return {QByteArray(), QByteArray("{\"a\": "), QByteArray("[1, 2]"), QByteArray("\xff\xfe\x00{", 4),
            QByteArray("null")};
  }

  // Applies each damage in turn to the healthy file; `loadError` loads the checkpoint and
  // returns the failure's text, empty when it loaded.
  void expectEachFails(const std::vector<Damage>& damages, const std::function<std::string()>& loadError) const {
    for (const Damage& d : damages) {
      set(d.path, d.value);
      const std::string e = loadError();
      EXPECT_NE(e.find(d.expected), std::string::npos) << d.path.toStdString() << ": " << e;
    }
    restore();
  }
  // Garbage and a missing file fail naming the file (`name`: "config.json").
  void expectGarbageAndAbsenceFail(const std::string& name, const std::function<std::string()>& loadError) const {
    for (const QByteArray& contents : garbage()) {
      write(contents);
      const std::string e = loadError();
      EXPECT_NE(e.find(name + ": not"), std::string::npos) << contents.toStdString() << ": " << e;
    }
    remove();
    const std::string e = loadError();
    EXPECT_NE(e.find(name + ": missing in"), std::string::npos) << e;
    restore();
  }

 private:
  QString file_;
  QByteArray healthy_;
  bool restoreOnExit_ = true;
};

}  // namespace parlwise::test
