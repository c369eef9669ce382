/*
 * Writes a Program back as model.mil text in the newer spelling that MilParser reads. Each
 * operation goes on its own line, literals carry their typeText type, floats are printed in hex so
 * they read back to the same bits, and blob references are written as BLOBFILE(path, offset).
 */
#include "platform/coreml/mil/MilWriter.h"

#include <cstdio>
#include <sstream>

namespace parlwise::coreml::mil {

namespace {

// Package opsets by their text names.
std::string opsetName(const std::string& opset) {
  // Maps these opset names to their text names, e.g. CoreML7 to ios17; any other name is written
  // unchanged.
  static const std::pair<const char*, const char*> names[] = {
      {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}};
  for (const auto& [from, to] : names)
    if (opset == from) return to;
  return opset;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and backslash are escaped, which is all the parser's string lexing undoes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string number(const HostTensor& t, int64_t i) {
  if (isFloatType(t.dtype)) {
    char buf[64];
    // %a prints a hex float, e.g. 0.375 as 0x1.8p-2, which strtof reads back exactly, fp16 values
    // widened to double included.
    std::snprintf(buf, sizeof buf, "%a", double(t.floatAt(i)));  // exact
    return buf;
  }
  if (t.dtype == DataType::Bool) return t.intAt(i) ? "true" : "false";
  return std::to_string(t.intAt(i));
}

std::string literal(const Literal& lit) {
  const std::string type = typeText(lit.type);
  if (lit.isBlob)
    return type + "(BLOBFILE(path = string(" + quoted(lit.blob.path) + "), offset = uint64(" + std::to_string(lit.blob.offset) + ")))";
  const HostTensor& t = lit.immediate;
  std::string body;
  // String tensors count their strings, not their elements.
  const int64_t n = t.dtype == DataType::String ? int64_t(t.strings.size()) : t.count();
  for (int64_t i = 0; i < n; ++i) {
    if (i) body += ", ";
    body += t.dtype == DataType::String ? quoted(t.strings[size_t(i)]) : number(t, i);
  }
  // A scalar (empty shape) gets a bare body. Any other shape gets one flat bracketed list, which
  // the parser accepts because it only checks the total count: shape [2, 2] prints [1, 2, 3, 4].
  return type + "(" + (lit.type.shape.empty() ? body : "[" + body + "]") + ")";
}

std::string binding(const Binding& b) { return b.isName ? b.name : literal(b.literal); }

}  // namespace

std::string writeProgram(const Program& program) {
  std::ostringstream out;
  // An empty version is written as 1.0, since the parser requires a number there.
  out << "program(" << (program.version.empty() ? "1.0" : program.version) << ")\n{\n";
  for (const Function& fn : program.functions) {
    out << "    func " << fn.name << "<" << opsetName(fn.opset) << ">(";
    for (size_t i = 0; i < fn.inputs.size(); ++i) out << (i ? ", " : "") << typeText(fn.inputs[i].type) << " " << fn.inputs[i].name;
    out << ") {\n";
    for (const Operation& op : fn.operations) {
      out << "            ";
      for (size_t i = 0; i < op.outputs.size(); ++i) out << (i ? ", " : "") << typeText(op.outputs[i].type) << " " << op.outputs[i].name;
      // With no outputs, the line starts with the operation type, which the parser's bare-call
      // check recognises.
      if (!op.outputs.empty()) out << " = ";
      out << op.type << "(";
      bool first = true;
      // Arguments come out in the map's iteration order. Attributes that the parser stored in
      // arguments are written back as ordinary parameters.
      for (const auto& [param, arg] : op.arguments) {
        out << (first ? "" : ", ") << param << " = ";
        first = false;
        // A tuple, or any count other than one binding, is written in parentheses. That keeps a
        // one-element tuple a tuple when read back, and writes an empty one as ().
        if (arg.isTuple || arg.bindings.size() != 1) {
          out << "(";
          for (size_t i = 0; i < arg.bindings.size(); ++i) out << (i ? ", " : "") << binding(arg.bindings[i]);
          out << ")";
        } else {
          out << binding(arg.bindings.front());
        }
      }
      out << ")";
      // The name is written back as a string attribute, which the parser stores in op.name.
      if (!op.name.empty()) out << "[name = string(" << quoted(op.name) << ")]";
      out << ";\n";
    }
    out << "        } -> (";
    for (size_t i = 0; i < fn.outputs.size(); ++i) out << (i ? ", " : "") << fn.outputs[i];
    out << ");\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace parlwise::coreml::mil
