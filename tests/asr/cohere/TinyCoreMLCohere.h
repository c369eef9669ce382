#pragma once
// Core ML packages of a tiny Cohere checkpoint: the reference writes the encoder and stateful
// decoder programs (the checkpoint's weights as immediates) and "vocab.json"; the project's
// writer turns the programs into packages named as the shipped conversion's.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>

#include "ReferenceScripts.h"
#include "asr/cohere/coreml/CoreMLCoherePipeline.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/package/SpecificationWriter.h"

namespace parlwise::test {

inline void writeCoreMLPackage(const QString& programFile, const QString& package) {
  QFile f(programFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << programFile.toStdString();
  coreml::package::Specification spec;
  spec.program = coreml::mil::parseProgram(f.readAll().toStdString());
  coreml::package::writePackage(package.toStdString(), spec);
}

// Writes "cohere_encoder.mlpackage", "cohere_decoder_stateful.mlpackage" and "vocab.json"
// into `folder` for an encoder input of `melFrames` frames; returns the matching dimensions
// with `prompt` as every language's prompt and the checkpoint's end token.
inline CoreMLCohereDimensions writeTinyCoreMLCohere(const QString& checkpoint, const QString& folder, int melFrames,
                                                     const std::vector<int32_t>& prompt, int32_t endToken) {
  const QString programs = folder + "/programs";
  runReference(QStringLiteral("cohere_coreml_mil.py"),
               {"--model", checkpoint, "--out", programs, "--mel-frames", QString::number(melFrames)});
  writeCoreMLPackage(programs + "/encoder.mil", folder + "/cohere_encoder.mlpackage");
  writeCoreMLPackage(programs + "/decoder.mil", folder + "/cohere_decoder_stateful.mlpackage");
  QFile::copy(programs + "/vocab.json", folder + "/vocab.json");
  QFile dimsFile(programs + "/dims.json");
  EXPECT_TRUE(dimsFile.open(QIODevice::ReadOnly));
  const QJsonObject d = QJsonDocument::fromJson(dimsFile.readAll()).object();
  QDir(programs).removeRecursively();
  CoreMLCohereDimensions dims;
  dims.melFrames = melFrames;
  dims.encoderFrames = d["encoder_frames"].toInt();
  dims.hidden = d["hidden"].toInt();
  dims.maxPositions = d["max_positions"].toInt();
  dims.vocabulary = d["vocabulary"].toInt();
  dims.endToken = endToken;
  dims.prompts = {{"en", prompt}};
  return dims;
}

}  // namespace parlwise::test
