/*
 * Runs the audio encoder model on one flattened log-mel spectrogram and returns its embeddings as
 * half-precision rows. The constructor loads the model and allocates one Float16 input array that
 * every encode call overwrites, so all calls on one encoder share that buffer.
 */
#include "gemma4/Gemma4AudioEncoder.h"

#include <QStringList>

#include <cstring>

#include "gemma4/Gemma4MelExtractor.h"
#include "platform/coreml/FeatureProvider.h"

namespace parlwise::gemma4 {

Gemma4AudioEncoderError Gemma4AudioEncoderError::shapeMismatch(int64_t expected, int64_t actual) {
  return {Gemma4AudioEncoderErrorCode::shapeMismatch,
          QStringLiteral("Gemma4AudioEncoder: mel input has %1 floats, expected %2").arg(actual).arg(expected)};
}
Gemma4AudioEncoderError Gemma4AudioEncoderError::unexpectedOutputShape(const std::vector<int64_t>& shape) {
  QStringList parts;
  for (int64_t d : shape) parts << QString::number(d);
  return {Gemma4AudioEncoderErrorCode::unexpectedOutputShape, "Gemma4AudioEncoder: unexpected output shape [" + parts.join(", ") + "]"};
}
Gemma4AudioEncoderError Gemma4AudioEncoderError::outputMissing() {
  return {Gemma4AudioEncoderErrorCode::outputMissing, QStringLiteral("Gemma4AudioEncoder: CoreML output 'audio_embeddings' is missing")};
}

// Members initialize in declaration order; the input array is shaped [1, kFrames, kMelBins] and
// kept for every call.
Gemma4AudioEncoder::Gemma4AudioEncoder(const QString& modelPath, const Gemma4Config& config, coreml::ComputeUnits units)
    : config_(config),
      model_(Gemma4CompiledModel::load(modelPath, units)),
      melInputArray_({1, Gemma4MelExtractor::kFrames, Gemma4MelExtractor::kMelBins}, coreml::MultiArrayDataType::Float16) {}

Gemma4AudioEmbeddings Gemma4AudioEncoder::encode(std::span<const float> mel) {
  constexpr int64_t expected = Gemma4MelExtractor::kValues;
  // Any length other than kValues throws before the model runs.
  if (int64_t(mel.size()) != expected) throw Gemma4AudioEncoderError::shapeMismatch(expected, int64_t(mel.size()));
  Half* input = static_cast<Half*>(melInputArray_.dataPointer());
  for (int64_t i = 0; i < expected; ++i) input[i] = floatToHalf(mel[size_t(i)]);

  const coreml::FeatureProvider outputs = model_.model->prediction(coreml::FeatureProvider{{"mel_spec", melInputArray_}});
  const coreml::MultiArray* out = outputs.multiArray("audio_embeddings");
  if (!out) throw Gemma4AudioEncoderError::outputMissing();
  const std::vector<int64_t>& shape = out->shape();
  // Only the middle dimension, the token count, may vary: an output of [1, 188, hiddenSize] yields
  // 188 rows of hiddenSize values.
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != config_.hiddenSize) throw Gemma4AudioEncoderError::unexpectedOutputShape(shape);

  Gemma4AudioEmbeddings result;
  result.rows = shape[1];
  result.width = config_.hiddenSize;
  result.values.resize(size_t(result.rows * result.width));
  // Contiguous Float16 output is copied directly, two bytes per value.
  if (out->dataType() == coreml::MultiArrayDataType::Float16 && out->isContiguous()) {
    std::memcpy(result.values.data(), out->dataPointer(), result.values.size() * 2);
  } else {
    // Any other data type or layout is read element by element through floatAt at each flat index
    // and converted.
    for (size_t i = 0; i < result.values.size(); ++i) result.values[i] = floatToHalf(out->floatAt(int64_t(i)));
  }
  return result;
}

}  // namespace parlwise::gemma4
