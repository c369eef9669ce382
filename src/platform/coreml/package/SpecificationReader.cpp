#include "platform/coreml/package/SpecificationReader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/package/ProtoReader.h"

namespace parlwise::coreml::package {

namespace {

using mil::DataType;

[[noreturn]] void invalid(const std::string& what) {
  throw CoreMLError(CoreMLErrorCode::invalidPackage, "model specification: " + what);
}

DataType dataType(uint64_t code) {
  switch (code) {
    case 1: return DataType::Bool;
    case 2: return DataType::String;
    case 10: return DataType::Float16;
    case 11: return DataType::Float32;
    case 12: return DataType::Float64;
    case 13: return DataType::BFloat16;
    case 21: return DataType::Int8;
    case 22: return DataType::Int16;
    case 23: return DataType::Int32;
    case 24: return DataType::Int64;
    case 31: return DataType::UInt8;
    case 32: return DataType::UInt16;
    case 33: return DataType::UInt32;
    case 34: return DataType::UInt64;
    default: invalid("unsupported data type code " + std::to_string(code));
  }
}

// Calls fn(field) for each field of a message.
template <typename Fn>
void fields(std::string_view message, Fn&& fn) {
  ProtoReader reader(message);
  ProtoField f;
  while (reader.next(f)) fn(f);
}

std::string text(const ProtoField& f) { return std::string(f.bytes); }

mil::TensorType tensorType(std::string_view message) {
  mil::TensorType t;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 1) t.dtype = dataType(f.varint);
    if (f.number == 3) {
      int64_t size = -1;
      fields(f.bytes, [&](const ProtoField& d) {
        if (d.number == 1) fields(d.bytes, [&](const ProtoField& c) {
            if (c.number == 1) size = int64_t(c.varint);
          });
      });
      t.shape.push_back(size);
    }
  });
  return t;
}

mil::TensorType valueType(std::string_view message, int depth = 0) {
  if (depth > 8) invalid("type nested too deeply");
  mil::TensorType t;
  bool found = false;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 1) {
      t = tensorType(f.bytes);
      found = true;
    } else if (f.number == 5) {  // state wrapping a tensor type
      fields(f.bytes, [&](const ProtoField& w) {
        if (w.number == 1) {
          t = valueType(w.bytes, depth + 1);
          t.isState = true;
          found = true;
        }
      });
    } else if (f.number >= 2 && f.number <= 4) {
      invalid("list, tuple and dictionary types are not supported");
    }
  });
  if (!found) invalid("value without a tensor type");
  return t;
}

template <typename T>
std::vector<T> packed(const ProtoField& f) {
  std::vector<T> out;
  if (f.wireType == 2) {
    if constexpr (sizeof(T) == 4 && std::is_floating_point_v<T>) {
      if (f.bytes.size() % 4) invalid("packed floats have a partial value");
      out.resize(f.bytes.size() / 4);
      std::memcpy(out.data(), f.bytes.data(), f.bytes.size());
    } else if constexpr (sizeof(T) == 8 && std::is_floating_point_v<T>) {
      if (f.bytes.size() % 8) invalid("packed doubles have a partial value");
      out.resize(f.bytes.size() / 8);
      std::memcpy(out.data(), f.bytes.data(), f.bytes.size());
    } else {
      std::string_view rest = f.bytes;
      while (!rest.empty()) {
        uint64_t v = 0;
        size_t i = 0;
        for (int shift = 0;; shift += 7) {
          if (i >= rest.size() || shift >= 64) invalid("packed integers are truncated");
          const uint8_t b = uint8_t(rest[i++]);
          v |= uint64_t(b & 0x7F) << shift;
          if (!(b & 0x80)) break;
        }
        out.push_back(T(v));
        rest.remove_prefix(i);
      }
    }
  } else {
    if constexpr (std::is_same_v<T, float>) {
      float v;
      std::memcpy(&v, &f.varint, 4);
      out.push_back(v);
    } else if constexpr (std::is_same_v<T, double>) {
      double v;
      std::memcpy(&v, &f.varint, 8);
      out.push_back(v);
    } else {
      out.push_back(T(f.varint));
    }
  }
  return out;
}

mil::HostTensor tensorValue(std::string_view message, const mil::TensorType& type) {
  mil::HostTensor t;
  t.dtype = type.dtype;
  t.shape = type.shape;
  const int64_t count = mil::elementCount(type.shape);
  std::vector<float> floats;
  std::vector<int64_t> ints;
  bool isFloat = false, isInt = false;
  fields(message, [&](const ProtoField& kind) {
    fields(kind.bytes, [&](const ProtoField& f) {
      if (f.number != 1) return;
      switch (kind.number) {
        case 1: for (float v : packed<float>(f)) floats.push_back(v); isFloat = true; break;
        case 6: for (double v : packed<double>(f)) floats.push_back(float(v)); isFloat = true; break;
        case 2: for (int64_t v : packed<int64_t>(f)) ints.push_back(int32_t(v)); isInt = true; break;
        case 3:
        case 5: for (int64_t v : packed<int64_t>(f)) ints.push_back(v); isInt = true; break;
        case 4: t.strings.push_back(text(f)); break;
        case 7: t.bytes.assign(f.bytes.begin(), f.bytes.end()); break;
        default: break;
      }
    });
  });
  if (isFloat) {
    t = mil::HostTensor::fromFloats(type.dtype == DataType::Float16 ? DataType::Float16 : DataType::Float32, type.shape, floats);
    if (int64_t(floats.size()) != count) invalid("value holds " + std::to_string(floats.size()) + " numbers, its type " + mil::typeText(type));
  } else if (isInt) {
    if (int64_t(ints.size()) != count) invalid("value holds " + std::to_string(ints.size()) + " numbers, its type " + mil::typeText(type));
    t = mil::HostTensor::fromInts(type.dtype, type.shape, ints);
  } else if (type.dtype == DataType::String) {
    if (int64_t(t.strings.size()) != count) invalid("string value does not match its type");
  } else {
    const uint64_t expected = (uint64_t(count) * uint64_t(mil::dataTypeBits(type.dtype)) + 7) / 8;
    if (t.bytes.size() != expected) invalid("value holds " + std::to_string(t.bytes.size()) + " bytes, its type " + mil::typeText(type));
  }
  return t;
}

mil::Literal value(std::string_view message) {
  mil::Literal lit;
  std::string_view immediate, blob;
  bool haveType = false;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 2) {
      lit.type = valueType(f.bytes);
      haveType = true;
    }
    if (f.number == 3) immediate = f.bytes;
    if (f.number == 5) blob = f.bytes;
  });
  if (!haveType) invalid("value without a type");
  if (!blob.empty()) {
    lit.isBlob = true;
    fields(blob, [&](const ProtoField& f) {
      if (f.number == 1) lit.blob.path = text(f);
      if (f.number == 2) lit.blob.offset = f.varint;
    });
    return lit;
  }
  std::string_view tensor;
  fields(immediate, [&](const ProtoField& f) {
    if (f.number == 1) tensor = f.bytes;
    else invalid("only tensor values are supported");
  });
  lit.immediate = tensorValue(tensor, lit.type);
  return lit;
}

mil::NamedType namedType(std::string_view message) {
  mil::NamedType n;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 1) n.name = text(f);
    if (f.number == 2) n.type = valueType(f.bytes);
  });
  return n;
}

// A map<string, V> entry: key 1, value 2.
std::pair<std::string, std::string_view> entry(std::string_view message) {
  std::pair<std::string, std::string_view> e;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 1) e.first = text(f);
    if (f.number == 2) e.second = f.bytes;
  });
  return e;
}

mil::Operation operation(std::string_view message) {
  mil::Operation op;
  fields(message, [&](const ProtoField& f) {
    switch (f.number) {
      case 1: op.type = text(f); break;
      case 2: {
        auto [param, arg] = entry(f.bytes);
        mil::Argument& a = op.arguments[param];
        fields(arg, [&](const ProtoField& b) {
          if (b.number != 1) return;
          mil::Binding binding;
          fields(b.bytes, [&](const ProtoField& x) {
            if (x.number == 1) binding.name = text(x);
            if (x.number == 2) {
              binding.isName = false;
              binding.literal = value(x.bytes);
            }
          });
          a.bindings.push_back(std::move(binding));
        });
        a.isTuple = a.bindings.size() > 1;
        break;
      }
      case 3: op.outputs.push_back(namedType(f.bytes)); break;
      case 4: invalid("operation " + op.type + " has nested blocks, which are not supported");
      case 5: {
        auto [name, v] = entry(f.bytes);
        mil::Literal lit = value(v);
        if (name == "name") {
          op.name = lit.immediate.stringValue();
        } else {
          mil::Binding b;
          b.isName = false;
          b.literal = std::move(lit);
          op.arguments[name].bindings.push_back(std::move(b));
        }
        break;
      }
      default: break;
    }
  });
  return op;
}

mil::Function function(const std::string& name, std::string_view message) {
  mil::Function fn;
  fn.name = name;
  std::map<std::string, std::string_view> blocks;
  fields(message, [&](const ProtoField& f) {
    if (f.number == 1) fn.inputs.push_back(namedType(f.bytes));
    if (f.number == 2) fn.opset = text(f);
    if (f.number == 3) {
      auto [key, block] = entry(f.bytes);
      blocks[key] = block;
    }
  });
  auto block = blocks.find(fn.opset);
  if (block == blocks.end()) invalid("function " + name + " has no block for opset " + fn.opset);
  fields(block->second, [&](const ProtoField& f) {
    if (f.number == 2) fn.outputs.push_back(text(f));
    if (f.number == 3) fn.operations.push_back(operation(f.bytes));
  });
  return fn;
}

// The shape flexibility of a feature type's multi-array (field 5): enumerated shapes (21)
// or a size range per axis (31).
mil::ShapeBounds arrayBounds(std::string_view featureType) {
  mil::ShapeBounds bounds;
  fields(featureType, [&](const ProtoField& t) {
    if (t.number != 5) return;
    fields(t.bytes, [&](const ProtoField& a) {
      if (a.number == 21)
        fields(a.bytes, [&](const ProtoField& e) {
          if (e.number != 1) return;
          mil::Shape shape;
          fields(e.bytes, [&](const ProtoField& s) {
            if (s.number == 1)
              for (int64_t d : packed<int64_t>(s)) shape.push_back(d);
          });
          bounds.enumerated.push_back(std::move(shape));
        });
      if (a.number == 31)
        fields(a.bytes, [&](const ProtoField& r) {
          if (r.number != 1) return;
          std::pair<int64_t, int64_t> range{0, -1};
          fields(r.bytes, [&](const ProtoField& b) {
            if (b.number == 1) range.first = int64_t(b.varint);
            if (b.number == 2) range.second = int64_t(b.varint);
          });
          bounds.ranges.push_back(range);
        });
    });
  });
  return bounds;
}

}  // namespace

Features describedFeatures(const Specification& spec) {
  if (spec.program.functions.empty()) invalid("the program has no function");
  const mil::Function& fn = spec.program.functions.front();
  Features f;
  for (const auto& in : fn.inputs) (in.type.isState ? f.states : f.inputs).push_back(in);
  for (const auto& name : fn.outputs)
    for (const auto& op : fn.operations)
      for (const auto& o : op.outputs)
        if (o.name == name) f.outputs.push_back(o);
  auto order = [](std::vector<mil::NamedType>& list, const std::vector<std::string>& names) {
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      auto rank = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
      return rank(a.name) < rank(b.name);
    });
  };
  order(f.inputs, spec.inputNames);
  order(f.outputs, spec.outputNames);
  return f;
}

Specification readSpecification(std::string_view bytes) {
  Specification spec;
  std::string_view program;
  fields(bytes, [&](const ProtoField& f) {
    if (f.number == 502) program = f.bytes;
    if (f.number == 2)  // description: inputs 1, outputs 10, each named by field 1, typed by field 3
      fields(f.bytes, [&](const ProtoField& d) {
        if (d.number != 1 && d.number != 10) return;
        std::string name;
        mil::ShapeBounds bounds;
        fields(d.bytes, [&](const ProtoField& n) {
          if (n.number == 1) name = text(n);
          if (n.number == 3) bounds = arrayBounds(n.bytes);
        });
        (d.number == 1 ? spec.inputNames : spec.outputNames).push_back(name);
        if (d.number == 1 && !bounds.empty()) spec.inputBounds[name] = bounds;
      });
  });
  if (program.empty()) invalid("the model is not an ML program");
  mil::Program& p = spec.program;
  p.version = "1.0";
  fields(program, [&](const ProtoField& f) {
    if (f.number == 2) {
      auto [name, fn] = entry(f.bytes);
      p.functions.push_back(function(name, fn));
    }
  });
  if (p.functions.empty()) invalid("the program has no function");
  return spec;
}

}  // namespace parlwise::coreml::package
