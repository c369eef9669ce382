#pragma once
// The shape most component errors share: a case of the component's own enumeration and the
// user-readable description that `what()` also returns.
#include <QString>

#include <exception>
#include <string>
#include <utility>

namespace parlwise {

template <typename CodeType>
class CodedError : public std::exception {
 public:
  using Code = CodeType;

  Code code() const { return code_; }
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  CodedError(Code code, QString description)
      : code_(code), description_(std::move(description)), what_(description_.toStdString()) {}

 private:
  Code code_;
  QString description_;
  std::string what_;
};

}  // namespace parlwise
