#pragma once
// The cloud voice service's API key as the Read Aloud page offers it: typed into a password
// field, kept in the desktop keyring, never read back into the page; only whether one is stored.
#include <QObject>
#include <QString>
#include <qqmlintegration.h>

namespace parlwise {
class KeychainService;
}

namespace parlwise::ui {

class CloudAPIKeyModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the Read Aloud page")
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
 public:
  CloudAPIKeyModel(KeychainService& keychain, QString account, QObject* parent = nullptr);

  bool hasKey() const { return hasKey_; }
  QString failure() const { return failure_; }

  // Stores the key without its surrounding blanks; a blank entry stores nothing.
  Q_INVOKABLE void save(const QString& key);
  Q_INVOKABLE void clear();

 signals:
  void changed();

 private:
  KeychainService& keychain_;
  QString account_;
  bool hasKey_ = false;
  QString failure_;
};

}  // namespace parlwise::ui
