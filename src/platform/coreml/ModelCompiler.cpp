/*
 * Turns a model package folder into a compiled model folder. It finds the specification through
 * Manifest.json, reads it, writes its program back out as text and checks that the text parses. It
 * then lays out model.mil, a copy of the weights folder, and a metadata.json describing inputs,
 * outputs and states, all in a fresh temporary folder. compileModel leaves that folder in place
 * and returns the path of the compiled folder inside it. compileBeside compiles into a temporary
 * folder beside the package, clears the target path, renames the result there and removes the
 * emptied temporary folder; failures throw CoreMLError.
 */
#include "platform/coreml/ModelCompiler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/MultiArray.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/MilWriter.h"
#include "platform/coreml/package/SpecificationReader.h"

PARLWISE_DEFINE_LOG(lcCoreMLCompiler, "CoreML")

namespace parlwise::coreml {

namespace {

void writeCompiled(const QString& path, const QByteArray& bytes) {
  try {
    // Each compiled file is written whole, readable by owner, group and others; the FileWriteError
    // is rethrown as an io CoreMLError so callers catch one error type.
    writeFileAtomically(path, bytes, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  } catch (const FileWriteError& e) {
    throw CoreMLError(CoreMLErrorCode::io, e.description().toStdString());
  }
}

// Marked noreturn so that callers can use it like a throw inside a one-line if, as
// specificationPath does for each of its checks.
[[noreturn]] void invalid(const QString& what) { throw CoreMLError(CoreMLErrorCode::invalidPackage, what.toStdString()); }

// The specification's path inside Data/, from the manifest's root item.
QString specificationPath(const QString& package) {
  QFile manifest(package + "/Manifest.json");
  if (!manifest.open(QIODevice::ReadOnly)) invalid("model package " + package + " has no Manifest.json");
  const QJsonObject root = QJsonDocument::fromJson(manifest.readAll()).object();
  const QString id = root.value("rootModelIdentifier").toString();
  // Any missing key or malformed JSON yields an empty string here, through the empty defaults of
  // QJsonValue's conversions, which the check below then rejects.
  const QString path = root.value("itemInfoEntries").toObject().value(id).toObject().value("path").toString();
  // Refusing "..", absolute paths and empty paths keeps the specification inside the package's
  // Data folder; for example, a path of "../spec" is refused.
  if (path.isEmpty() || path.contains("..") || QDir::isAbsolutePath(path))
    invalid("Manifest.json of " + package + " names no usable root model");
  return package + "/Data/" + path;
}

QJsonArray integers(const std::vector<int64_t>& values) {
  QJsonArray a;
  for (int64_t v : values) a.append(qint64(v));
  return a;
}

QJsonArray schema(const std::vector<mil::NamedType>& features, const std::map<std::string, mil::ShapeBounds>& bounds = {}) {
  QJsonArray out;
  for (const auto& f : features) {
    QStringList dims;
    for (int64_t d : f.type.shape) dims << QString::number(d);
    // Any dtype other than Float16 and Int32 is described as Float32.
    const char* type = f.type.dtype == mil::DataType::Float16 ? "Float16" : f.type.dtype == mil::DataType::Int32 ? "Int32" : "Float32";
    // The shape is written as a string, not a JSON array; for example, shape {1, 80, 3000} becomes
    // "[1, 80, 3000]".
    QJsonObject o{{"name", QString::fromStdString(f.name)},
                  {"type", f.type.isState ? "State" : "MultiArray"},
                  {"dataType", type},
                  {"shape", "[" + dims.join(", ") + "]"},
                  {"shortDescription", ""}};
    // Only features named in bounds get shapeRange or enumeratedShapes, and empty lists are left
    // out. Each range becomes a [lo, hi] pair and each enumerated shape becomes an integer array;
    // outputs and states are given no bounds.
    if (auto b = bounds.find(f.name); b != bounds.end()) {
      QJsonArray ranges, shapes;
      for (const auto& [lo, hi] : b->second.ranges) ranges.append(integers({lo, hi}));
      for (const auto& e : b->second.enumerated) shapes.append(integers(e));
      if (!ranges.isEmpty()) o["shapeRange"] = ranges;
      if (!shapes.isEmpty()) o["enumeratedShapes"] = shapes;
    }
    out.append(o);
  }
  return out;
}

void copyTree(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString file = it.next();
    // Keeps each file's path relative to the source root and creates its parent folders first,
    // since QFile::copy does not create folders.
    const QString target = to + "/" + QDir(from).relativeFilePath(file);
    QDir().mkpath(QFileInfo(target).path());
    if (!QFile::copy(file, target)) throw CoreMLError(CoreMLErrorCode::io, "cannot copy " + file.toStdString());
  }
}

}  // namespace

std::string compileModel(const std::string& packagePath, const std::string& temporaryParent) {
  const QString package = QFileInfo(QString::fromStdString(packagePath)).absoluteFilePath();
  const QString specPath = specificationPath(package);
  QFile spec(specPath);
  if (!spec.open(QIODevice::ReadOnly)) invalid("model package " + package + " has no model specification at " + specPath);
  const QByteArray bytes = spec.readAll();
  const package::Specification specification = package::readSpecification(std::string_view(bytes.constData(), size_t(bytes.size())));
  const mil::Program& program = specification.program;
  // model.mil receives this program written out anew, not the package's own bytes, so a program
  // that cannot round-trip throws before any temporary folder exists.
  const std::string text = mil::writeProgram(program);
  mil::parseProgram(text);  // what we write must read back

  const QString parent = temporaryParent.empty() ? QDir::tempPath() : QString::fromStdString(temporaryParent);
  // QTemporaryDir fills in XXXXXX with a unique suffix and deletes the folder when destroyed, so
  // any throw below also removes the partial output.
  QTemporaryDir temp(parent + "/parlwise-coreml-XXXXXX");
  if (!temp.isValid()) throw CoreMLError(CoreMLErrorCode::io, "cannot create a temporary folder for compiling");
  // For example, /m/Voice.mlpackage gives <temp>/Voice.mlmodelc; completeBaseName drops only the
  // last suffix.
  const QString out = temp.path() + "/" + QFileInfo(package).completeBaseName() + ".mlmodelc";
  if (!QDir().mkpath(out)) throw CoreMLError(CoreMLErrorCode::io, "cannot create " + out.toStdString());
  writeCompiled(out + "/model.mil", QByteArray::fromStdString(text));
  // The weights folder is looked for beside the specification file, not at the package root; when
  // it is absent, nothing is copied.
  const QString weights = QFileInfo(specPath).path() + "/weights";
  if (QFileInfo(weights).isDir()) copyTree(weights, out + "/weights");

  // Requires the program to have at least one function; this one is used only for the operation
  // count in the log line.
  const mil::Function& fn = program.functions.front();
  const auto [inputs, states, outputs] = package::describedFeatures(specification);
  // metadata.json is a one-element array holding the three schemas and the model type, and only
  // the inputs carry the specification's shape bounds.
  writeCompiled(out + "/metadata.json", QJsonDocument(QJsonArray{QJsonObject{{"inputSchema", schema(inputs, specification.inputBounds)},
                                                     {"outputSchema", schema(outputs)},
                                                     {"stateSchema", schema(states)},
                                                     {"modelType", QJsonObject{{"name", "MLModelType_mlProgram"}}}}})
                   .toJson());
  // Turning off auto-removal keeps the result after temp goes out of scope; from here on the
  // caller owns both the temporary folder and the compiled folder.
  temp.setAutoRemove(false);
  qCInfo(lcCoreMLCompiler, "Compiled %s (%zu operations)", qPrintable(QFileInfo(package).fileName()), fn.operations.size());
  return out.toStdString();
}

std::string compiledPathBeside(const std::string& packagePath) {
  const QFileInfo package(QString::fromStdString(packagePath));
  // For example, /m/Voice.mlpackage gives /m/Voice.mlmodelc.
  return (package.absolutePath() + "/" + package.completeBaseName() + ".mlmodelc").toStdString();
}

std::string compileBeside(const std::string& packagePath) {
  const QString package = QString::fromStdString(packagePath);
  const QString compiled = QString::fromStdString(compiledPathBeside(packagePath));
  // Compiled in the package's folder, so that the move is a rename on the same file system.
  const QString temporary = QString::fromStdString(compileModel(packagePath, QFileInfo(package).absolutePath().toStdString()));
  const QFileInfo existing(compiled);
  // A dangling symlink reports that it does not exist, hence the isSymLink test. A real folder is
  // removed recursively, while a file or a symlink (even one to a folder) is removed by itself,
  // leaving the link's target untouched.
  const bool removed = !existing.exists() && !existing.isSymLink()
                           ? true
                           : (existing.isDir() && !existing.isSymLink() ? QDir(compiled).removeRecursively() : QFile::remove(compiled));
  if (!removed)
    throw CoreMLError(CoreMLErrorCode::io, "cannot remove " + compiled.toStdString());
  // Between the removal above and this rename, nothing exists at the target path.
  if (!QDir().rename(temporary, compiled))
    throw CoreMLError(CoreMLErrorCode::io, "cannot move the compiled model to " + compiled.toStdString());
  QDir().rmdir(QFileInfo(temporary).path());  // the compiler's now empty temporary folder
  return compiled.toStdString();
}

}  // namespace parlwise::coreml
