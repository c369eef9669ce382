/*
 * Turns model.mil text into a Program by recursive descent. The Lexer yields identifiers, numbers,
 * quoted strings and punctuation, and tracks the line for error messages. The Parser keeps a
 * two-token window (cur_ and next_), so one token of lookahead tells a bare call from a statement
 * with outputs, and a literal from a value name. A literal's body is first read into a RawValue
 * tree, then flattened and converted to a HostTensor of its declared type. Dictionary, list and
 * tuple types, and dictionary bodies, are skipped and kept opaque. Every error throws
 * CoreMLError(malformedProgram) naming the line.
 */
#include "platform/coreml/mil/MilParser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/coreml/CoreMLError.h"

namespace parlwise::coreml::mil {

namespace {

// End doubles as the end of the text: a default Token has it, and next() returns it once the input
// runs out.
enum class Tok { End, Ident, Number, String, Punct };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  // The line where the token starts, taken after spaces and comments are skipped; a string
  // spanning lines keeps its opening line.
  int line = 1;
};

class Lexer {
 public:
  // The lexer holds only a view, so the text must outlive it; parseProgram's argument does, for
  // the whole parse.
  explicit Lexer(std::string_view text) : s_(text) {}

  Token next() {
    skipSpace();
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    // A word starts with a letter, '_' or '@' and may continue with digits and '.', so a dotted
    // name is a single Ident token.
    if (std::isalpha(uint8_t(c)) || c == '_' || c == '@') {
      const size_t start = pos_;
      while (pos_ < s_.size() && (std::isalnum(uint8_t(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '@' ||
                                  s_[pos_] == '.'))
        ++pos_;
      t.text = std::string(s_.substr(start, pos_ - start));
      // Float spellings that look like words.
      t.kind = (t.text == "inf" || t.text == "nan") ? Tok::Number : Tok::Ident;
      return t;
    }
    // A number starts with a digit, or with a sign followed by a digit, 'i' or 'n', so that -inf
    // and +nan are numbers; any other '-' falls through to the arrow check below.
    if (std::isdigit(uint8_t(c)) || ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
                                      (std::isdigit(uint8_t(s_[pos_ + 1])) || s_[pos_ + 1] == 'i' || s_[pos_ + 1] == 'n'))) {
      const size_t start = pos_++;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        // Letters and dots are taken as they come, and a sign only right after e/E/p/P, so 1e+5 or
        // 0x1.8p-2 is one token. Whether the text is a valid number is checked later by strtof or
        // strtoll.
        const bool exponentSign = (d == '-' || d == '+') && (s_[pos_ - 1] == 'p' || s_[pos_ - 1] == 'P' ||
                                                             s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E');
        if (std::isalnum(uint8_t(d)) || d == '.' || exponentSign)
          ++pos_;
        else
          break;
      }
      t.kind = Tok::Number;
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    if (c == '"') {
      ++pos_;
      std::string out;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        if (s_[pos_] == '\n') ++line_;
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        out += s_[pos_++];
      }
      // t.line was taken before the opening quote, so an unterminated string is reported where it
      // began.
      if (pos_ >= s_.size()) fail(t.line, "unterminated string");
      ++pos_;
      t.kind = Tok::String;
      t.text = std::move(out);
      return t;
    }
    if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
      pos_ += 2;
      t.kind = Tok::Punct;
      t.text = "->";
      return t;
    }
    // strchr also matches the string's terminator, hence the '\0' check: a NUL byte in the text is
    // reported as unexpected instead of being lexed as punctuation.
    if (std::strchr("()[]{}<>,=;?", c) && c != '\0') {
      ++pos_;
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    fail(t.line, std::string("unexpected character '") + c + "'");
  }

  // Static, so that the Parser can also report a line other than the current token's (a literal's
  // starting line).
  [[noreturn]] static void fail(int line, const std::string& what) {
    throw CoreMLError(CoreMLErrorCode::malformedProgram, "model.mil line " + std::to_string(line) + ": " + what);
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(uint8_t(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// A literal's body before it is given its declared type.
struct RawValue {
  // Opaque is the default and marks dictionary bodies that raw() skipped without keeping their
  // contents.
  enum Kind { Number, String, Bool, List, Opaque } kind = Opaque;
  std::string text;
  std::vector<RawValue> items;
};

class Parser {
 public:
  // The first advance only fills next_; the second moves it into cur_. After that, cur_ is the
  // first token and next_ the second, and each later advance shifts the window by one.
  explicit Parser(std::string_view text) : lex_(text) { advance(); advance(); }

  Program program() {
    Program p;
    expectIdent("program");
    expect("(");
    // The version must lex as a Number token such as 1.0; a version written as a word is rejected.
    if (cur_.kind != Tok::Number) fail("expected program version");
    p.version = cur_.text;
    advance();
    expect(")");
    // Program and function attributes are parsed fully so that nested literals are consumed, then
    // discarded.
    if (is("[")) skipAttributes();
    expect("{");
    while (!is("}")) {
      if (cur_.kind == Tok::End) fail("unexpected end of text");
      p.functions.push_back(function());
    }
    advance();
    if (cur_.kind != Tok::End) fail("text after the program's closing brace");
    if (p.functions.empty()) fail("program has no function");
    return p;
  }

 private:
  // Bounds the recursion through argument, literal, type and raw, so deeply nested input fails
  // with an error instead of exhausting the stack.
  static constexpr int kMaxDepth = 64;

  void advance() {
    cur_ = next_;
    next_ = lex_.next();
  }
  bool is(const char* punct) const { return cur_.kind == Tok::Punct && cur_.text == punct; }
  [[noreturn]] void fail(const std::string& what) const {
    Lexer::fail(cur_.line, what + (cur_.kind == Tok::End ? ", found end of text" : ", found '" + cur_.text + "'"));
  }
  void expect(const char* punct) {
    if (!is(punct)) fail(std::string("expected '") + punct + "'");
    advance();
  }
  void expectIdent(const char* word) {
    if (cur_.kind != Tok::Ident || cur_.text != word) fail(std::string("expected '") + word + "'");
    advance();
  }
  std::string ident(const char* what) {
    if (cur_.kind != Tok::Ident) fail(std::string("expected ") + what);
    std::string s = cur_.text;
    advance();
    return s;
  }

  Function function() {
    Function f;
    expectIdent("func");
    f.name = ident("function name");
    // An optional opset in angle brackets after the name, e.g. func main<ios17>.
    if (is("<")) {
      advance();
      f.opset = ident("opset name");
      expect(">");
    }
    expect("(");
    // Items need a comma between them, but a comma directly before ')' also ends the list, so a
    // trailing comma and an empty list are both accepted.
    while (!is(")")) {
      NamedType input;
      bool opaque = false;
      input.type = type(0, opaque);
      // Function inputs must be tensor, scalar or state types; dict, list and tuple inputs are
      // refused.
      if (opaque) fail("unsupported function input type");
      input.name = ident("input name");
      f.inputs.push_back(std::move(input));
      if (!is(")")) expect(",");
    }
    advance();
    if (is("[")) skipAttributes();
    expect("{");
    while (!is("}")) {
      if (cur_.kind == Tok::End) fail("unexpected end of text");
      f.operations.push_back(statement());
    }
    advance();
    expect("->");
    expect("(");
    while (!is(")")) {
      f.outputs.push_back(ident("output name"));
      if (!is(")")) expect(",");
    }
    advance();
    expect(";");
    return f;
  }

  static bool isTypeWord(const std::string& w) {
    DataType dt;
    return w == "tensor" || w == "state" || w == "dict" || w == "list" || w == "tuple" || dataTypeFromName(w, dt);
  }

  Operation statement() {
    Operation op;
    op.line = cur_.line;
    // A statement without outputs starts with the operation name directly followed by '('.
    // Otherwise it starts with an output type, which is followed by '<' (tensor, state) or by the
    // output's name (a scalar dtype word).
    const bool bareCall = cur_.kind == Tok::Ident && next_.kind == Tok::Punct && next_.text == "(";
    if (!bareCall) {
      while (true) {
        NamedType out;
        bool opaque = false;
        out.type = type(0, opaque);
        if (opaque) fail("unsupported output type");
        out.name = ident("output name");
        op.outputs.push_back(std::move(out));
        // Several outputs are separated by commas up to the '='.
        if (is("=")) break;
        expect(",");
      }
      advance();
    }
    op.type = ident("operation type");
    expect("(");
    while (!is(")")) {
      const std::string param = ident("parameter name");
      expect("=");
      // A repeated parameter name replaces the earlier binding.
      op.arguments[param] = argument(0);
      if (!is(")")) expect(",");
    }
    advance();
    // In the bracketed attributes, a literal 'name' becomes op.name. Every other attribute is
    // stored like a parameter, so a lowering reads it from the same arguments map. A 'name' given
    // as a value name is dropped.
    if (is("[")) {
      advance();
      while (!is("]")) {
        const std::string attr = ident("attribute name");
        expect("=");
        Argument a = argument(0);
        if (attr == "name") {
          if (!a.bindings.empty() && !a.bindings[0].isName) op.name = a.bindings[0].literal.immediate.stringValue();
        } else {
          op.arguments[attr] = std::move(a);
        }
        if (!is("]")) expect(",");
      }
      advance();
    }
    expect(";");
    return op;
  }

  Argument argument(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    Argument a;
    // Tuples are flattened: ((a, b), c) yields three bindings a, b, c in order, with isTuple set
    // only on the outer Argument.
    if (is("(")) {
      a.isTuple = true;
      advance();
      while (!is(")")) {
        Argument inner = argument(depth + 1);
        for (auto& b : inner.bindings) a.bindings.push_back(std::move(b));
        if (!is(")")) expect(",");
      }
      advance();
      return a;
    }
    Binding b;
    // An identifier starts a literal only when it is a type word followed by '<' or '(', as in
    // tensor<fp32, [2]>(...) or string("x"). Otherwise it is a value name, even if it spells a
    // type word.
    if (cur_.kind == Tok::Ident && isTypeWord(cur_.text) && next_.kind == Tok::Punct &&
        (next_.text == "<" || next_.text == "(")) {
      b.isName = false;
      b.literal = literal(depth + 1);
    } else {
      b.name = ident("value name or literal");
    }
    a.bindings.push_back(std::move(b));
    return a;
  }

  TensorType type(int depth, bool& opaque) {
    if (depth > kMaxDepth) fail("nesting too deep");
    TensorType t;
    const std::string word = ident("type");
    if (word == "tensor") {
      expect("<");
      const std::string dt = ident("element type");
      if (!dataTypeFromName(dt, t.dtype)) fail("unknown element type '" + dt + "'");
      expect(",");
      expect("[");
      while (!is("]")) {
        // A dimension is a non-negative integer, or '?' or any word (a symbolic size), both stored
        // as -1.
        if (cur_.kind == Tok::Number) {
          char* end = nullptr;
          errno = 0;
          const long long d = std::strtoll(cur_.text.c_str(), &end, 10);
          // strtoll in base 10 must consume the whole token, so 2.5 and 0x10 are rejected, as are
          // overflow (errno) and negative sizes.
          if (*end || errno || d < 0) fail("bad dimension");
          t.shape.push_back(d);
        } else if (is("?") || cur_.kind == Tok::Ident) {
          t.shape.push_back(-1);
        } else {
          fail("expected dimension");
        }
        advance();
        if (!is("]")) expect(",");
      }
      advance();
      expect(">");
      return t;
    }
    if (word == "state") {
      expect("<");
      // The inner type is parsed recursively, e.g. state<tensor<fp16, [1, 8]>>; the lexer yields
      // '>>' as two '>' tokens, so both closings match.
      t = type(depth + 1, opaque);
      t.isState = true;
      expect(">");
      return t;
    }
    if (word == "dict" || word == "list" || word == "tuple") {
      opaque = true;
      expect("<");
      int level = 1;
      // The level starts at 1 because the opening '<' was already consumed; counting brackets
      // skips nested types such as list<tuple<...>>. The returned type keeps its default dtype and
      // empty shape, and `opaque` tells the caller.
      while (level > 0) {
        if (cur_.kind == Tok::End) fail("unterminated type");
        if (is("<")) ++level;
        if (is(">")) --level;
        advance();
      }
      return t;
    }
    if (!dataTypeFromName(word, t.dtype)) fail("unknown type '" + word + "'");
    // A bare dtype word such as fp32 is a scalar.
    return t;  // a scalar: shape []
  }

  RawValue raw(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    RawValue v;
    if (is("[")) {
      v.kind = RawValue::List;
      advance();
      while (!is("]")) {
        v.items.push_back(raw(depth + 1));
        if (!is("]")) expect(",");
      }
      advance();
      return v;
    }
    if (is("{")) {  // dictionaries (build info) are kept opaque
      // The level starts at 0 and the first '{' raises it, so the loop consumes everything through
      // the matching '}'.
      int level = 0;
      do {
        if (cur_.kind == Tok::End) fail("unterminated dictionary");
        if (is("{")) ++level;
        if (is("}")) --level;
        advance();
      } while (level > 0);
      return v;
    }
    // Only numbers, strings and the words true and false are values; inf and nan already lexed as
    // numbers.
    if (cur_.kind == Tok::Number) {
      v.kind = RawValue::Number;
    } else if (cur_.kind == Tok::String) {
      v.kind = RawValue::String;
    } else if (cur_.kind == Tok::Ident && (cur_.text == "true" || cur_.text == "false")) {
      v.kind = RawValue::Bool;
    } else {
      fail("expected a value");
    }
    v.text = cur_.text;
    advance();
    return v;
  }

  // Depth-first, so [[1, 2], [3]] gives 1, 2, 3. Row lengths are never checked against the shape;
  // only the total count is.
  static void flatten(const RawValue& v, std::vector<const RawValue*>& out) {
    if (v.kind == RawValue::List) {
      for (const auto& i : v.items) flatten(i, out);
    } else {
      out.push_back(&v);
    }
  }

  Literal literal(int depth) {
    Literal lit;
    bool opaque = false;
    const int line = cur_.line;
    lit.type = type(depth, opaque);
    expect("(");
    // A blob reference needs both a string path and a scalar integer offset, in either order; a
    // repeated field overwrites the earlier one, and any other field is refused.
    if (cur_.kind == Tok::Ident && cur_.text == "BLOBFILE") {
      advance();
      expect("(");
      bool havePath = false, haveOffset = false;
      while (!is(")")) {
        const std::string key = ident("BLOBFILE field");
        expect("=");
        Argument a = argument(depth + 1);
        if (a.bindings.size() != 1 || a.bindings[0].isName) fail("BLOBFILE field must be a literal");
        const HostTensor& v = a.bindings[0].literal.immediate;
        if (key == "path" && v.dtype == DataType::String) {
          lit.blob.path = v.stringValue();
          havePath = true;
        } else if (key == "offset" && !isFloatType(v.dtype) && v.dtype != DataType::String && v.count() == 1) {
          lit.blob.offset = uint64_t(v.intAt(0));
          haveOffset = true;
        } else {
          fail("unknown BLOBFILE field '" + key + "'");
        }
        if (!is(")")) expect(",");
      }
      advance();
      if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
      lit.isBlob = true;
      // This closes the literal's own '(' opened after its type.
      expect(")");
      return lit;
    }
    RawValue body = raw(depth + 1);
    expect(")");
    if (opaque || body.kind == RawValue::Opaque) {
      lit.immediate.dtype = DataType::String;  // kept but never executed
      return lit;
    }
    std::vector<const RawValue*> items;
    flatten(body, items);
    // The flattened count must equal the declared element count: tensor<int32, [2, 3]> needs six
    // values, however they are nested. A type whose known() is false is refused.
    if (!lit.type.known() || int64_t(items.size()) != elementCount(lit.type.shape))
      Lexer::fail(line, "literal of type " + typeText(lit.type) + " holds " + std::to_string(items.size()) +
                            " values");
    lit.immediate = toTensor(lit.type, items, line);
    return lit;
  }

  static HostTensor toTensor(const TensorType& type, const std::vector<const RawValue*>& items, int line) {
    HostTensor t;
    t.dtype = type.dtype;
    t.shape = type.shape;
    // Each item of a string tensor must be a quoted string.
    if (type.dtype == DataType::String) {
      for (const auto* i : items) {
        if (i->kind != RawValue::String) Lexer::fail(line, "expected a string value");
        t.strings.push_back(i->text);
      }
      return t;
    }
    // strtof accepts decimal, hex-float and inf/nan spellings. fp16 is stored as fp16; fp32 is
    // kept, and any other float type is refused.
    if (isFloatType(type.dtype)) {
      std::vector<float> values;
      values.reserve(items.size());
      for (const auto* i : items) {
        if (i->kind != RawValue::Number) Lexer::fail(line, "expected a number, found '" + i->text + "'");
        char* end = nullptr;
        const float f = std::strtof(i->text.c_str(), &end);
        if (*end) Lexer::fail(line, "bad number '" + i->text + "'");
        values.push_back(f);
      }
      if (type.dtype == DataType::Float16) return HostTensor::fromFloats(DataType::Float16, type.shape, values);
      HostTensor f = HostTensor::fromFloats(DataType::Float32, type.shape, values);
      if (type.dtype != DataType::Float32) Lexer::fail(line, std::string("unsupported literal type ") + dataTypeName(type.dtype));
      return f;
    }
    std::vector<int64_t> values;
    values.reserve(items.size());
    for (const auto* i : items) {
      // true and false become 1 and 0, so they are accepted in any integer or bool tensor.
      if (i->kind == RawValue::Bool) {
        values.push_back(i->text == "true" ? 1 : 0);
        continue;
      }
      if (i->kind != RawValue::Number) Lexer::fail(line, "expected an integer, found '" + i->text + "'");
      char* end = nullptr;
      errno = 0;
      // Base 0 lets strtoll read decimal, 0x hex and leading-zero octal, so 010 reads as 8;
      // trailing characters or overflow fail.
      const long long v = std::strtoll(i->text.c_str(), &end, 0);
      if (*end || errno) Lexer::fail(line, "bad integer '" + i->text + "'");
      values.push_back(v);
    }
    return HostTensor::fromInts(type.dtype, type.shape, values);
  }

  // Each attribute value is parsed with argument() so that nested literals and tuples are consumed
  // correctly, then dropped.
  void skipAttributes() {
    expect("[");
    while (!is("]")) {
      ident("attribute name");
      expect("=");
      argument(0);
      if (!is("]")) expect(",");
    }
    advance();
  }

  Lexer lex_;
  Token cur_, next_;
};

}  // namespace

// A temporary parser per call; the first error throws, and no partial program is returned.
Program parseProgram(std::string_view text) { return Parser(text).program(); }

}  // namespace parlwise::coreml::mil
