/*
 * Reads the keyring once at construction to set hasKey, then keeps that flag and the failure line
 * in step with each save or clear, and emits changed after either.
 */
#include "ui/readaloud/CloudAPIKeyModel.h"

#include "foundation/KeychainService.h"

namespace parlwise::ui {

CloudAPIKeyModel::CloudAPIKeyModel(KeychainService& keychain, QString account, QObject* parent)
    : QObject(parent), keychain_(keychain), account_(std::move(account)) {
  const auto stored = keychain_.read(account_);
  // A stored entry that is present but empty counts as no key.
  hasKey_ = stored && !stored->isEmpty();
}

void CloudAPIKeyModel::save(const QString& key) {
  const QString trimmed = key.trimmed();
  if (trimmed.isEmpty()) return;
  try {
    keychain_.save(trimmed, account_);
    hasKey_ = true;
    failure_.clear();
  } catch (const KeychainError& e) {
    // On failure hasKey keeps its previous value.
    failure_ = tr("The key could not be saved: %1").arg(e.description());
  }
  emit changed();
}

void CloudAPIKeyModel::clear() {
  keychain_.deleteItem(account_);
  hasKey_ = false;
  failure_.clear();
  emit changed();
}

}  // namespace parlwise::ui
