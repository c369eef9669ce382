#pragma once
// Small secrets of the user in the desktop keyring (Secret Service), one item per account
// name under the application's service name. Never falls back to plain-text storage.
#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace parlwise {

class KeychainError : public std::exception {
 public:
  enum class Code { unexpectedStatus, dataConversionFailed };

  static KeychainError unexpectedStatus(int status, std::optional<QString> message);
  static KeychainError dataConversionFailed();

  Code code() const { return code_; }
  int status() const { return status_; }
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  KeychainError(Code code, int status, QString description);
  Code code_;
  int status_;
  QString description_;
  std::string what_;
};

class KeychainService {
 public:
  // Status of a keyring call: 0 success, itemNotFound, else the keyring's own error number.
  static constexpr int successStatus = 0;
  static constexpr int itemNotFoundStatus = -25300;

  static KeychainService& shared();  // service "app.parlwise.Parlwise"
  explicit KeychainService(QString service);

  QString service() const { return service_; }

  // Stores `text` under `account`, replacing an existing value; throws KeychainError.
  void save(const QString& text, const QString& account) const;
  // The stored text, or none (also on any failure, which is logged).
  std::optional<QString> read(const QString& account) const;
  // Removes the item; a missing item counts as deleted. Never throws.
  void deleteItem(const QString& account) const;

 private:
  QString service_;
};

}  // namespace parlwise
