#pragma once
#include <QByteArray>
#include <QString>

namespace parlwise {

// Writes the whole file through a temporary file and a rename, readable by the user only.
// Returns an error description, empty on success.
QString writeFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace parlwise
