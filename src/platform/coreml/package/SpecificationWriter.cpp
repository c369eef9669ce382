#include "platform/coreml/package/SpecificationWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "foundation/AtomicFile.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/package/ProtoWriter.h"

namespace parlwise::coreml::package {

namespace {

using mil::DataType;

uint64_t dataTypeCode(DataType t) {
  switch (t) {
    case DataType::Bool: return 1;
    case DataType::String: return 2;
    case DataType::Float16: return 10;
    case DataType::Float32: return 11;
    case DataType::Float64: return 12;
    case DataType::BFloat16: return 13;
    case DataType::Int8: return 21;
    case DataType::Int16: return 22;
    case DataType::Int32: return 23;
    case DataType::Int64: return 24;
    case DataType::UInt8: return 31;
    case DataType::UInt16: return 32;
    case DataType::UInt32: return 33;
    case DataType::UInt64: return 34;
    default: throw CoreMLError(CoreMLErrorCode::invalidPackage, std::string("element type ") + mil::dataTypeName(t) + " cannot be written");
  }
}

ProtoWriter tensorType(const mil::TensorType& t) {
  ProtoWriter w;
  w.varint(1, dataTypeCode(t.dtype));
  w.varint(2, t.shape.size());
  for (int64_t d : t.shape) {
    ProtoWriter dim, kind;
    if (d >= 0) {
      kind.varint(1, uint64_t(d));
      dim.message(1, kind);
    } else {
      dim.message(2, kind);  // unknown size
    }
    w.message(3, dim);
  }
  return w;
}

ProtoWriter valueType(const mil::TensorType& t) {
  ProtoWriter w;
  if (!t.isState) {
    w.message(1, tensorType(t));
    return w;
  }
  mil::TensorType wrapped = t;
  wrapped.isState = false;
  ProtoWriter state;
  state.message(1, valueType(wrapped));
  w.message(5, state);
  return w;
}

ProtoWriter tensorValue(const mil::HostTensor& t) {
  ProtoWriter kind, values;
  uint32_t field = 7;
  if (t.dtype == DataType::Float32) {
    field = 1;
    values.packedFloats(1, t.toFloats());
  } else if (t.dtype == DataType::Int32 || t.dtype == DataType::Bool || t.dtype == DataType::Int64) {
    field = t.dtype == DataType::Int32 ? 2 : t.dtype == DataType::Bool ? 3 : 5;
    values.packedVarints(1, t.toInts());
  } else if (t.dtype == DataType::String) {
    field = 4;
    for (const auto& s : t.strings) values.bytes(1, s);
  } else {  // fp16 and packed integers as their bytes
    values.bytes(1, std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()));
  }
  kind.message(field, values);
  return kind;
}

ProtoWriter value(const mil::Literal& lit) {
  ProtoWriter w;
  w.message(2, valueType(lit.type));
  if (lit.isBlob) {
    ProtoWriter blob;
    blob.bytes(1, lit.blob.path);
    blob.varint(2, lit.blob.offset);
    w.message(5, blob);
  } else {
    ProtoWriter immediate;
    immediate.message(1, tensorValue(lit.immediate));
    w.message(3, immediate);
  }
  return w;
}

ProtoWriter namedType(const mil::NamedType& n) {
  ProtoWriter w;
  w.bytes(1, n.name);
  w.message(2, valueType(n.type));
  return w;
}

ProtoWriter entry(const std::string& key, const ProtoWriter& v) {
  ProtoWriter w;
  w.bytes(1, key);
  w.message(2, v);
  return w;
}

ProtoWriter operation(const mil::Operation& op) {
  ProtoWriter w;
  w.bytes(1, op.type);
  for (const auto& [param, arg] : op.arguments) {
    ProtoWriter a;
    for (const auto& b : arg.bindings) {
      ProtoWriter binding;
      if (b.isName) binding.bytes(1, b.name);
      else binding.message(2, value(b.literal));
      a.message(1, binding);
    }
    w.message(2, entry(param, a));
  }
  for (const auto& o : op.outputs) w.message(3, namedType(o));
  if (!op.name.empty()) {
    mil::Literal name;
    name.type.dtype = DataType::String;
    name.immediate.dtype = DataType::String;
    name.immediate.strings = {op.name};
    w.message(5, entry("name", value(name)));
  }
  return w;
}

ProtoWriter function(const mil::Function& fn) {
  ProtoWriter w, block;
  for (const auto& in : fn.inputs) w.message(1, namedType(in));
  w.bytes(2, fn.opset);
  for (const auto& o : fn.outputs) block.bytes(2, o);
  for (const auto& op : fn.operations) block.message(3, operation(op));
  w.message(3, entry(fn.opset, block));
  return w;
}

uint64_t arrayTypeCode(DataType t) {
  switch (t) {
    case DataType::Float16: return 65552;
    case DataType::Float64: return 65600;
    case DataType::Int32: return 131104;
    default: return 65568;  // fp32
  }
}

ProtoWriter arrayType(const mil::TensorType& t, const mil::ShapeBounds* bounds) {
  ProtoWriter a;
  mil::Shape shape = t.shape;
  for (auto& d : shape) d = std::max<int64_t>(d, 1);  // the default shape of flexible axes
  a.packedVarints(1, shape);
  a.varint(2, arrayTypeCode(t.dtype));
  if (bounds && !bounds->enumerated.empty()) {
    ProtoWriter list;
    for (const auto& e : bounds->enumerated) {
      ProtoWriter s;
      s.packedVarints(1, e);
      list.message(1, s);
    }
    a.message(21, list);
  } else if (bounds && !bounds->ranges.empty()) {
    ProtoWriter ranges;
    for (const auto& [lo, hi] : bounds->ranges) {
      ProtoWriter r;
      r.varint(1, uint64_t(lo));
      r.varint(2, uint64_t(hi));
      ranges.message(1, r);
    }
    a.message(31, ranges);
  }
  return a;
}

ProtoWriter feature(const mil::NamedType& n, const mil::ShapeBounds* bounds) {
  ProtoWriter type;
  if (n.type.isState) {
    ProtoWriter state;
    state.message(1, arrayType(n.type, nullptr));
    type.message(8, state);
  } else {
    type.message(5, arrayType(n.type, bounds));
  }
  ProtoWriter f;
  f.bytes(1, n.name);
  f.message(3, type);
  return f;
}

void write(const QString& path, const std::string& bytes) {
  if (!QDir().mkpath(QFileInfo(path).path())) throw CoreMLError(CoreMLErrorCode::io, "cannot create " + QFileInfo(path).path().toStdString());
  try {
    writeFileAtomically(path, QByteArray::fromStdString(bytes));
  } catch (const FileWriteError& e) {
    throw CoreMLError(CoreMLErrorCode::io, e.description().toStdString());
  }
}

}  // namespace

std::string writeSpecification(const Specification& spec) {
  const Features features = describedFeatures(spec);
  ProtoWriter description;
  for (const auto& in : features.inputs) {
    auto b = spec.inputBounds.find(in.name);
    description.message(1, feature(in, b == spec.inputBounds.end() ? nullptr : &b->second));
  }
  for (const auto& out : features.outputs) description.message(10, feature(out, nullptr));
  for (const auto& s : features.states) description.message(13, feature(s, nullptr));

  ProtoWriter program;
  program.varint(1, 1);
  for (const auto& f : spec.program.functions) program.message(2, entry(f.name, function(f)));

  ProtoWriter model;
  model.varint(1, 9);  // specification version of programs with states
  model.message(2, description);
  model.message(502, program);
  return model.data();
}

void writePackage(const std::string& folder, const Specification& spec, const std::map<std::string, std::vector<uint8_t>>& weights) {
  const QString root = QString::fromStdString(folder);
  const QString data = root + "/Data/com.apple.CoreML";
  write(data + "/model.mlmodel", writeSpecification(spec));
  for (const auto& [name, bytes] : weights) {
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos)
      throw CoreMLError(CoreMLErrorCode::io, "weight file name " + name + " must be a plain name");
    write(data + "/weights/" + QString::fromStdString(name), std::string(bytes.begin(), bytes.end()));
  }
  const QString id = "model";
  const QJsonObject manifest{
      {"fileFormatVersion", "1.0.0"},
      {"itemInfoEntries", QJsonObject{{id, QJsonObject{{"author", "com.apple.CoreML"}, {"name", "model.mlmodel"}, {"path", "com.apple.CoreML/model.mlmodel"}}}}},
      {"rootModelIdentifier", id}};
  write(root + "/Manifest.json", QJsonDocument(manifest).toJson().toStdString());
}

}  // namespace parlwise::coreml::package
