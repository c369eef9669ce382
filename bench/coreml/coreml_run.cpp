// Runs any compiled model (.mlmodelc) or package (.mlpackage) on inputs given as .npy files,
// writes its outputs as .npy files and prints the timings.
// Usage: coreml_run MODEL [NAME=FILE.npy ...] [--out DIR] [--runs N] [--threads N]
// States start from zeros and are carried from run to run.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/ModelCompiler.h"

namespace {

using namespace parlwise::coreml;

// Reads a little-endian C-ordered .npy of float32, float16 or int32 elements.
MultiArray readNpy(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  const QByteArray all = f.readAll();
  // Ten bytes is the shortest .npy prelude: six magic bytes, two version bytes and, in version 1,
  // a two-byte header length.
  if (all.size() < 10 || !all.startsWith("\x93NUMPY")) throw std::runtime_error(path.toStdString() + " is not an .npy file");
  const int major = uchar(all[6]);
  // Version 1 stores the header length as 16 bits little-endian at byte 8, and the header starts
  // at 10. Other versions use 32 bits at byte 8 and start at 12. Bytes 0x76 0x00 give 118.
  const int headerLength = major == 1 ? uchar(all[8]) | (uchar(all[9]) << 8) : int(qFromLittleEndian<quint32>(all.constData() + 8));
  const int start = major == 1 ? 10 : 12;
  const QString header = QString::fromLatin1(all.mid(start, headerLength));
  if (header.contains("'fortran_order': True")) throw std::runtime_error(path.toStdString() + ": Fortran order is not supported");
  // The regex takes descr from the Python-dict header. A missing key yields an empty string, which
  // the type test below rejects.
  const QString descr = QRegularExpression("'descr': '([^']+)'").match(header).captured(1);
  std::vector<int64_t> shape;
  // For "(3,)" the split drops the empty part and gives {3}; "()" gives a shape with no
  // dimensions.
  for (const QString& d : QRegularExpression("'shape': \\(([^)]*)\\)").match(header).captured(1).split(',', Qt::SkipEmptyParts))
    shape.push_back(d.trimmed().toLongLong());
  // Only little-endian float32, float16 and int32 are accepted; any other descr throws from inside
  // the conditional.
  const MultiArrayDataType type = descr == "<f4" ? MultiArrayDataType::Float32
                                  : descr == "<f2" ? MultiArrayDataType::Float16
                                  : descr == "<i4" ? MultiArrayDataType::Int32
                                                   : throw std::runtime_error(path.toStdString() + ": element type " + descr.toStdString());
  MultiArray a(shape, type);
  const qsizetype bytes = qsizetype(a.count()) * qsizetype(elementSize(type));
  // The data after the header must hold count × element size bytes; any extra bytes are ignored.
  if (all.size() - start - headerLength < bytes) throw std::runtime_error(path.toStdString() + " is truncated");
  std::memcpy(a.dataPointer(), all.constData() + start + headerLength, size_t(bytes));
  return a;
}

// Writes a version-1 .npy. Int32 arrays are stored as <i4, and every other type is converted
// element by element to float32 <f4, so float16 data comes back as float32.
void writeNpy(const QString& path, const MultiArray& a) {
  const bool isInt = a.dataType() == MultiArrayDataType::Int32;
  QString shape;
  // Each dimension gets a trailing comma, which is dropped for two or more dimensions. So (3,)
  // keeps the comma a one-tuple needs, while (2,3,) becomes (2,3).
  for (int64_t d : a.shape()) shape += QString::number(d) + ",";
  if (a.shape().size() > 1) shape.chop(1);
  QByteArray header = QString("{'descr': '%1', 'fortran_order': False, 'shape': (%2), }").arg(isInt ? "<i4" : "<f4", shape).toLatin1();
  while ((10 + header.size() + 1) % 64) header += ' ';
  // The padding above makes the 10-byte prelude, the header and this newline together a multiple
  // of 64 bytes.
  header += '\n';
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
  f.write("\x93NUMPY\x01\x00", 8);
  const quint16 length = quint16(header.size());
  f.write(reinterpret_cast<const char*>(&length), 2);
  f.write(header);
  for (int64_t i = 0; i < a.count(); ++i) {
    if (isInt) {
      const int32_t v = a.intAt(i);
      f.write(reinterpret_cast<const char*>(&v), 4);
    } else {
      const float v = a.floatAt(i);
      f.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
}

}  // namespace

// Parses the arguments, then loads the model, compiling a .mlpackage first. It checks that every
// described input was given, runs `runs` predictions and prints their timings. Finally it writes
// the last run's outputs as .npy files.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL [NAME=FILE.npy ...] [--out DIR] [--runs N] [--threads N]\n", argv[0]);
    return 2;
  }
  try {
    QString modelPath = QString::fromLocal8Bit(argv[1]), outDir = ".";
    int runs = 10;
    ModelConfiguration configuration;
    FeatureProvider inputs;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      // An option given as the last argument has no value and falls through to the NAME=FILE test;
      // lacking '=', it throws as unknown.
      if (arg == "--out" && i + 1 < argc) outDir = argv[++i];
      else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
      else if (arg == "--threads" && i + 1 < argc) configuration.threads = std::max(1, std::atoi(argv[++i]));
      else if (arg.find('=') != std::string::npos)
        inputs.set(arg.substr(0, arg.find('=')), readNpy(QString::fromStdString(arg.substr(arg.find('=') + 1))));
      else throw std::runtime_error("unknown argument " + arg);
    }
    QElapsedTimer timer;
    timer.start();
    std::string compiled = modelPath.toStdString();
    // The load time includes compiling a package, because the timer starts before compileModel.
    if (modelPath.endsWith(".mlpackage") || modelPath.endsWith(".mlpackage/")) compiled = compileModel(compiled);
    auto model = Model::load(compiled, configuration);
    std::printf("load: %.3f ms\n", double(timer.nsecsElapsed()) / 1e6);
    for (const auto& d : model->inputDescriptions())
      if (!inputs.multiArray(d.name)) throw std::runtime_error("input '" + d.name + "' was not given");
    // One state object is made before the loop and passed to every stateful prediction, so state
    // carries from run to run. Models without states never use it.
    auto state = model->makeState();
    std::vector<double> times;
    FeatureProvider out;
    for (int r = 0; r < runs; ++r) {
      timer.restart();
      out = model->stateDescriptions().empty() ? model->prediction(inputs) : model->prediction(inputs, *state);
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // The first run is read before sorting, while times still holds run order.
    std::printf("first run: %.3f ms\n", times.front());
    std::sort(times.begin(), times.end());
    // The median is the upper middle for even counts: with 10 runs it is times[5] of the sorted
    // list.
    std::printf("runs: %d, median %.3f ms, min %.3f ms, max %.3f ms\n", runs, times[times.size() / 2], times.front(), times.back());
    QDir().mkpath(outDir);
    for (const auto& name : out.featureNames()) {
      const QString path = QDir(outDir).filePath(QString::fromStdString(name) + ".npy");
      writeNpy(path, *out.multiArray(name));
      std::printf("wrote %s\n", qPrintable(path));
    }
  } catch (const CoreMLError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
