#pragma once
// The setter of an observable property: stores the value and tells observers only of a real change.
#include <QObject>

namespace parlwise {

template <typename Owner, typename T>
bool assignNotifying(Owner& owner, T& field, const T& value, void (Owner::*changed)()) {
  if (field == value) return false;
  field = value;
  emit(owner.*changed)();
  return true;
}

}  // namespace parlwise
