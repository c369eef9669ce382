/*
 * Each case is run through three steps. First, runOpCases draws random inputs for every OpCase.
 * Next, numpyResults sends the whole batch to one Python process, and the shapes and dtypes of
 * numpy's outputs are used to write each output's declaration into a MIL program. Last,
 * Model::load runs that program, and every element is checked against numpy's value. Inputs marked
 * constant are written into the program text, and all other inputs become function parameters that
 * are fed as features. The Python helper is found through PARLWISE_SOURCE_DIR and run as
 * /usr/bin/python3.
 */
#pragma once
// Runs one-function programs of a few operations and compares each output with numpy's
// result for the same inputs (numpy_reference.py, run once per batch of cases).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ModelFolder.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml::test {

// Values are drawn uniformly from [lo, hi]. Integer inputs are rounded and typed int32.
struct OpInput {
  std::string name;
  mil::Shape shape;
  bool integers = false;  // int32 values in [lo, hi]
  float lo = -2, hi = 2;
  bool constant = false;  // written into the program as a const, known when the model loads
};

struct OpCase {
  std::string label;
  std::vector<OpInput> inputs;
  // Operation text; {0}, {1} .. declare the outputs, {s0} is output 0's shape.
  std::string body;
  std::vector<std::string> numpy;  // one expression per output (a tuple fills several)
  // Scaled by 1 + |expected| in the comparison, so 1e-4 allows 1e-4 at 0 and 1e-3 at 9.
  double tolerance = 1e-4;
};

// The case with its weight input "w" written into the program as a constant, on three threads
// (runOpCasesWithConstantWeights runs such cases), so lowerings take their load-time paths.
inline OpCase withConstantWeight(OpCase c) {
  // Only an input named exactly "w" changes; a case without one is returned as it is.
  for (OpInput& i : c.inputs)
    if (i.name == "w") i.constant = true;
  return c;
}

// Values are held as doubles whatever the dtype, both for sending to numpy and for comparing.
struct Tensor {
  mil::Shape shape;
  std::string dtype;
  std::vector<double> data;
};

inline QJsonObject tensorJson(const Tensor& t) {
  QJsonArray shape, data;
  for (int64_t d : t.shape) shape.append(qint64(d));
  for (double v : t.data) data.append(v);
  return {{"shape", shape}, {"dtype", QString::fromStdString(t.dtype)}, {"data", data}};
}

// inputs[i] must belong to cases[i]; the reply is read back in the same order. An unreadable or
// missing reply gives an empty list, which the size check in runOpCases then stops on.
inline std::vector<std::vector<Tensor>> numpyResults(const std::vector<std::vector<std::pair<std::string, Tensor>>>& inputs,
                                                     const std::vector<OpCase>& cases) {
  QJsonArray list;
  for (size_t i = 0; i < cases.size(); ++i) {
    QJsonObject in;
    for (const auto& [name, t] : inputs[i]) in[QString::fromStdString(name)] = tensorJson(t);
    QJsonArray exprs;
    for (const auto& e : cases[i].numpy) exprs.append(QString::fromStdString(e));
    list.append(QJsonObject{{"inputs", in}, {"exprs", exprs}});
  }
  QTemporaryDir dir;
  const QString request = dir.filePath("cases.json"), reply = dir.filePath("results.json");
  QFile f(request);
  f.open(QIODevice::WriteOnly);
  f.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
  f.close();
  QProcess python;
  python.start("/usr/bin/python3", {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/platform/coreml/numpy_reference.py", request, reply});
  // Waits up to two minutes for the whole batch.
  python.waitForFinished(120000);
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  QFile r(reply);
  r.open(QIODevice::ReadOnly);
  std::vector<std::vector<Tensor>> out;
  for (const auto& c : QJsonDocument::fromJson(r.readAll()).array()) {
    std::vector<Tensor> outputs;
    for (const auto& o : c.toObject().value("outputs").toArray()) {
      Tensor t;
      for (const auto& d : o.toObject().value("shape").toArray()) t.shape.push_back(d.toInteger());
      t.dtype = o.toObject().value("dtype").toString().toStdString();
      for (const auto& d : o.toObject().value("data").toArray()) t.data.push_back(d.toDouble());
      outputs.push_back(std::move(t));
    }
    out.push_back(std::move(outputs));
  }
  return out;
}

// Everything other than int32 and bool becomes fp32, so a numpy float64 result is declared as
// fp32.
inline std::string milType(const std::string& dtype, const mil::Shape& shape) {
  const std::string t = dtype == "int32" ? "int32" : dtype == "bool" ? "bool" : "fp32";
  return "tensor<" + t + ", " + mil::shapeText(shape) + ">";
}

// The search resumes after the inserted text, so a replacement that contains the pattern cannot
// loop forever.
inline void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

inline void runOpCases(const std::vector<OpCase>& cases, const ModelConfiguration& configuration = {}) {
  // The fixed seed repeats inputs between runs. One generator serves all cases, so inserting a
  // case changes the inputs of every later one.
  std::mt19937 rng(7);
  std::vector<std::vector<std::pair<std::string, Tensor>>> inputs;
  for (const OpCase& c : cases) {
    std::vector<std::pair<std::string, Tensor>> in;
    for (const OpInput& i : c.inputs) {
      Tensor t{i.shape, i.integers ? "int32" : "float32", {}};
      std::uniform_real_distribution<float> u(i.lo, i.hi);
      for (int64_t k = 0; k < mil::elementCount(i.shape); ++k) t.data.push_back(i.integers ? std::round(u(rng)) : double(u(rng)));
      in.emplace_back(i.name, t);
    }
    inputs.push_back(std::move(in));
  }
  // One Python run answers the whole batch, and this must happen before any program is built,
  // since output types come from its results.
  const auto expected = numpyResults(inputs, cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t n = 0; n < cases.size(); ++n) {
    const OpCase& c = cases[n];
    SCOPED_TRACE(c.label);
    std::string body = c.body, signature, outputs;
    // "{0}" becomes a declaration such as "tensor<fp32, …> y0", "{s0}" becomes the shape text, and
    // the return list grows as "y0, y1".
    for (size_t o = 0; o < expected[n].size(); ++o) {
      const Tensor& t = expected[n][o];
      replaceAll(body, "{" + std::to_string(o) + "}", milType(t.dtype, t.shape) + " y" + std::to_string(o));
      replaceAll(body, "{s" + std::to_string(o) + "}", mil::shapeText(t.shape));
      outputs += (o ? ", y" : "y") + std::to_string(o);
    }
    FeatureProvider features;
    std::string constants;
    // Constant inputs become const lines placed ahead of the body, so the operation can refer to
    // them by name.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      if (!c.inputs[i].constant) continue;
      const auto& [name, t] = inputs[n][i];
      std::string values;
      char number[32];
      for (double v : t.data) {
        // Nine significant digits are enough to bring any float32 value back exactly.
        std::snprintf(number, sizeof number, "%.9g", v);
        values += (values.empty() ? "" : ", ") + std::string(number);
      }
      constants += milType(t.dtype, t.shape) + " " + name + " = const()[val = " + milType(t.dtype, t.shape) + "([" + values + "])];\n        ";
    }
    // Inputs that are not constant become function parameters, in case order, and are fed as
    // features under the same name.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      if (c.inputs[i].constant) continue;
      const auto& [name, t] = inputs[n][i];
      signature += (signature.empty() ? "" : ", ") + milType(t.dtype, t.shape) + " " + name;
      MultiArray a(t.shape, t.dtype == "int32" ? MultiArrayDataType::Int32 : MultiArrayDataType::Float32);
      // Integer inputs are set through setFloat too; the rounded values are small whole numbers
      // and stay exact.
      for (size_t k = 0; k < t.data.size(); ++k) a.setFloat(int64_t(k), float(t.data[k]));
      features.set(name, a);
    }
    // The body is given without its final semicolon, which is appended here before the closing
    // brace.
    const std::string mil = "program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n        " + constants + body + ";\n    } -> (" + outputs + ");\n}\n";
    ModelFolder folder(mil);
    try {
      // A CoreMLError from loading or prediction is caught below and reported with the program
      // text, and the loop goes on with the next case.
      auto model = Model::load(folder.path(), configuration);
      const FeatureProvider out = model->prediction(features);
      for (size_t o = 0; o < expected[n].size(); ++o) {
        const Tensor& want = expected[n][o];
        const MultiArray* got = out.multiArray("y" + std::to_string(o));
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->shape(), want.shape) << "output " << o;
        for (size_t k = 0; k < want.data.size(); ++k) {
          const double w = want.data[k], g = got->floatAt(int64_t(k));
          // Non-finite values must match exactly: NaN must give NaN, and an infinity must give the
          // same infinity.
          if (std::isinf(w) || std::isnan(w)) {
            EXPECT_TRUE(std::isnan(w) ? std::isnan(g) : g == w) << "output " << o << " element " << k << ": " << g << " vs " << w;
            continue;
          }
          // The first element out of tolerance stops this case and prints the whole program.
          ASSERT_NEAR(g, w, c.tolerance * (1 + std::fabs(w))) << "output " << o << " element " << k << "\n" << mil;
        }
      }
    } catch (const CoreMLError& e) {
      ADD_FAILURE() << e.what() << "\n" << mil;
    }
  }
}

// Every case's "w" becomes a constant, and the batch runs with three threads.
inline void runOpCasesWithConstantWeights(std::vector<OpCase> cases) {
  for (OpCase& c : cases) c = withConstantWeight(std::move(c));
  ModelConfiguration threads;
  threads.threads = 3;
  runOpCases(cases, threads);
}

}  // namespace parlwise::coreml::test
