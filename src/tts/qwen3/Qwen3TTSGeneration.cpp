// The talker's generation loops: prefill building, the frame loop with its code predictor,
// streaming chunks, and the in-context variant that continues a reference recording.
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>

#include "tts/qwen3/Qwen3TTSLM.h"
#include "tts/qwen3/Qwen3TTSLog.h"
#include "tts/qwen3/Qwen3TTSTokens.h"

namespace parlwise {

namespace tokens = qwen3_tts_tokens;

namespace {

// Throws and never returns; every input check in this file reports through it with the code
// invalidInput.
void invalid(const QString& what) { throw Qwen3TTSLMError(Qwen3TTSLMErrorCode::invalidInput, what); }

void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Position `i` of a host sequence of `width`-wide vectors.
std::vector<float> at(const std::vector<float>& seq, size_t i, size_t width) {
  // Copies the `width` values that start at i * width. No bounds check is made, so the caller
  // keeps i below seq.size() / width. For width 4, i = 2 takes elements 8 to 11.
  return {seq.begin() + ptrdiff_t(i * width), seq.begin() + ptrdiff_t((i + 1) * width)};
}

// Element-wise sum over a's length, so b needs at least as many values. a is taken by value so an
// accumulator can be moved through repeated sums.
std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// Formats ids[from, to) for logs with `to` clamped to the size, so idList(rest, 0, 3) on a shorter
// list prints what there is.
QString idList(const std::vector<int32_t>& ids, size_t from, size_t to) {
  QStringList parts;
  for (size_t i = from; i < std::min(to, ids.size()); ++i) parts << QString::number(ids[i]);
  return "[" + parts.join(", ") + "]";
}

QString optionalID(std::optional<int32_t> id, const char* absent) { return id ? QString::number(*id) : QString(absent); }

// Wall time since the timer's last start, in milliseconds, computed from nanoseconds.
double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

}  // namespace

// Keeps frames [from, to) of every codebook row, giving as many rows as the input and to - from
// columns. Each row needs at least `to` entries. frameLoop hands these slices to the chunk
// handler.
Qwen3TTSCodes sliceCodes(const Qwen3TTSCodes& codes, size_t from, size_t to) {
  Qwen3TTSCodes out;
  out.reserve(codes.size());
  for (const auto& row : codes) out.emplace_back(row.begin() + ptrdiff_t(from), row.begin() + ptrdiff_t(to));
  return out;
}

// Embeds the three text-side markers in one embedText call and splits the flat result into three
// hidden-width vectors, in the order BOS, EOS, pad.
Qwen3TTSLM::SpecialEmbeds Qwen3TTSLM::specialEmbeds() {
  const auto e = embedText({tokens::ttsBOSTextID, tokens::ttsEOSTextID, tokens::ttsPadTextID});
  const size_t w = size_t(config_.hiddenSize);
  return {at(e, 0, w), at(e, 1, w), at(e, 2, w)};
}

// Lays out the prefill as one flat row per position: the optional instruct tokens, text tokens 0
// to 2, the codec prefix, text tokens 3 to n - 6 each paired with the codec pad, then EOS and a
// last position that opens the codec stream. For n = 20 text tokens with a speaker and no
// instruct, that is 3 + 6 + 12 + 2 = 23 positions. Tokens n - 5 to n - 1 are embedded but placed
// nowhere.
std::vector<float> Qwen3TTSLM::buildInitialInputEmbeds(const std::vector<int32_t>& textTokens,
                                                       std::optional<int32_t> languageID,
                                                       std::optional<int32_t> speakerID,
                                                       const std::optional<std::vector<int32_t>>& instructTokens,
                                                       const SpecialEmbeds& special) {
  // The layout skips a fixed head of 3 and a tail of 5 text tokens, so at least 8 are needed; this
  // also keeps the unsigned middle count n - 8 from wrapping.
  if (textTokens.size() < 8) invalid("a prompt needs at least 8 tokens");
  const size_t w = size_t(config_.hiddenSize);
  // Without a language, the think id fills the language slot, so the prefix keeps its length.
  const int32_t language = languageID.value_or(tokens::codecThinkID);
  std::vector<int32_t> prefix{tokens::codecThinkID, tokens::codecThinkBOSID, language, tokens::codecThinkEOSID};
  if (speakerID) prefix.push_back(*speakerID);
  prefix.push_back(tokens::codecPadID);
  prefix.push_back(tokens::codecBOSID);
  // d is 6 without a speaker and 7 with one.
  const size_t d = prefix.size();
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] buildInitialInputEmbeds: textTokens=%1, middleTokens=%2, languageID=%3, speakerID=%4")
                                        .arg(textTokens.size()).arg(textTokens.size() - 8)
                                        .arg(optionalID(languageID, "nil"), optionalID(speakerID, "none(VoiceDesign)"));
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] codec prefill IDs: [think=%1, think_bos=%2, LANG=%3, think_eos=%4], SPK=%5, [pad=%6, bos=%7]")
                                        .arg(tokens::codecThinkID).arg(tokens::codecThinkBOSID).arg(language)
                                        .arg(tokens::codecThinkEOSID).arg(optionalID(speakerID, "none(VoiceDesign)"))
                                        .arg(tokens::codecPadID).arg(tokens::codecBOSID);

  std::vector<float> out;
  if (instructTokens && !instructTokens->empty()) append(out, embedText(*instructTokens));
  const std::vector<float> text = embedText(textTokens);
  for (size_t i = 0; i < 3; ++i) append(out, at(text, i, w));
  // Only the first d - 1 prefix ids are placed; the trailing codec BOS is left for the final
  // position. Every slot is summed with the text pad except the last, which carries the text BOS.
  // With d = 6, think, think_bos, language and think_eos get the pad, and the codec pad gets BOS.
  for (size_t i = 0; i + 1 < d; ++i) append(out, sum(i + 2 < d ? special.pad : special.bos, codecEmbedding(prefix[i])));
  const std::vector<float> pad = codecEmbedding(tokens::codecPadID);
  // One position per middle token: i runs from 3 while i + 5 < n, giving n - 8 positions, each
  // paired with the codec pad embedding.
  for (size_t i = 3; i + 5 < textTokens.size(); ++i) append(out, sum(at(text, i, w), pad));
  append(out, sum(special.eos, pad));
  // The last position pairs the text pad with the codec BOS, so the talker's logits after the
  // prefill are for code 0 of frame 0.
  append(out, sum(special.pad, codecEmbedding(tokens::codecBOSID)));
  return out;
}

// Builds the in-context prefill in this order: text tokens 0 to 2, the codec prefix, the reference
// transcript's middle, the new text's middle, EOS, and the codec-BOS position. It ends with one
// position per reference frame, so generation continues after the reference audio.
std::vector<float> Qwen3TTSLM::buildICLInputEmbeds(const std::vector<int32_t>& textTokens,
                                                   const std::vector<int32_t>& refTextTokens, const Qwen3TTSCodes& refCodes,
                                                   const std::optional<std::vector<float>>& speakerEmbedding,
                                                   int32_t languageID, const SpecialEmbeds& special) {
  const size_t w = size_t(config_.hiddenSize);
  // A given speaker embedding is placed as a prefix position as it stands, so it must have exactly
  // the talker's width.
  if (speakerEmbedding && speakerEmbedding->size() != w) invalid("the speaker embedding does not match the talker's width");
  std::vector<std::vector<float>> prefix{codecEmbedding(tokens::codecThinkID), codecEmbedding(tokens::codecThinkBOSID),
                                         codecEmbedding(languageID), codecEmbedding(tokens::codecThinkEOSID)};
  if (speakerEmbedding) prefix.push_back(*speakerEmbedding);
  prefix.push_back(codecEmbedding(tokens::codecPadID));
  // The loop below places d - 1 positions, which here is every prefix entry. The codec pad, placed
  // last, gets the text BOS; the others get the text pad.
  const size_t d = prefix.size() + 1;  // bos opens the reference segment instead

  std::vector<float> out;
  const std::vector<float> text = embedText(textTokens);
  const std::vector<float> refText = embedText(refTextTokens);
  for (size_t i = 0; i < 3; ++i) append(out, at(text, i, w));
  for (size_t i = 0; i + 1 < d; ++i) append(out, sum(i + 2 < d ? special.pad : special.bos, prefix[i]));
  const std::vector<float> pad = codecEmbedding(tokens::codecPadID);
  // Reference transcript tokens 3 to r - 3 are placed, dropping its first three and last two
  // tokens. That gives r - 5 positions, each with the codec pad.
  for (size_t i = 3; i + 2 < refTextTokens.size(); ++i) append(out, sum(at(refText, i, w), pad));
  for (size_t i = 3; i + 5 < textTokens.size(); ++i) append(out, sum(at(text, i, w), pad));
  append(out, sum(special.eos, pad));
  append(out, sum(special.pad, codecEmbedding(tokens::codecBOSID)));
  // Frames are read column by column across all rows, so every row must be at least as long as row
  // 0; generateWithICL requires equal lengths.
  const size_t refFrames = refCodes.empty() ? 0 : refCodes[0].size();
  for (size_t t = 0; t < refFrames; ++t) {
    std::vector<int32_t> frame;
    for (const auto& row : refCodes) frame.push_back(row[t]);
    // Each reference frame is the sum of all its code embeddings plus the text pad, the same
    // composition frameLoop feeds back for generated frames.
    append(out, sum(special.pad, frameEmbedding(frame)));
  }
  // Counts the positions after the prefix, for the log. With r = 10, n = 12 and 30 frames: 5 + 4 +
  // 2 + 30 = 41.
  const size_t iclLen = (refTextTokens.size() - 5) + (textTokens.size() - 8) + 2 + refFrames;
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] ICL segment: T_ref=%1, T_text_mid=%2, T_ref_mid=%3, iclLen=%4, totalPrefill=%5")
                                        .arg(refFrames).arg(textTokens.size() - 8).arg(refTextTokens.size() - 5)
                                        .arg(iclLen).arg(out.size() / w);
  return out;
}

// The sum of a frame's 16 code embeddings: code 0 through the talker's table, code i + 1
// through the predictor's table i.
std::vector<float> Qwen3TTSLM::frameEmbedding(const std::vector<int32_t>& frameCodes) const {
  // frameCodes needs numPredictorCodebooks + 1 entries; .at throws std::out_of_range on a shorter
  // frame.
  std::vector<float> e = codecEmbedding(frameCodes.at(0));
  for (int64_t i = 0; i < config_.numPredictorCodebooks; ++i) e = sum(std::move(e), predictorEmbedding(i, frameCodes.at(size_t(i + 1))));
  return e;
}

// Samples the remaining codes of one frame. The predictor first sees two positions, the talker's
// last hidden state and code 0's embedding, and head 0 gives the next code. Each further step
// feeds the previous code through predictor table i and reads head i + 1. numPredictorCodebooks
// codes come back, sampled with no history.
std::vector<int32_t> Qwen3TTSLM::predictCodes(const std::vector<float>& last, const std::vector<float>& e0) {
  if (last.size() != size_t(config_.hiddenSize) || e0.size() != last.size()) invalid("the predictor takes two positions");
  const SamplingParams params = SamplingParams::predictor();
  std::vector<int32_t> codes;
  // Runs once per frame, before any of that frame's predictor forwards.
  beginPredictor();
  std::vector<float> input = last;
  append(input, e0);
  std::vector<float> logits = predictorForward(input, 0);
  for (int64_t i = 0; i < config_.numPredictorCodebooks; ++i) {
    codes.push_back(sampleToken(logits, params, {}, uniform_));
    // No forward is run after the last code, since its logits would go unused.
    if (i + 1 < config_.numPredictorCodebooks) logits = predictorForward(predictorEmbedding(i, codes.back()), i + 1);
  }
  return codes;
}

// Milliseconds per phase for the decode log. main covers code-0 sampling and talker forwards,
// predictor covers the code predictor, and agg covers summing the next input.
struct Qwen3TTSLM::Timing {
  double main = 0, predictor = 0, agg = 0;
  int64_t forwards = 0;
};

// Generates up to maxSteps frames from the prefill's last hidden state and logits. Each step
// samples code 0, stops on the codec EOS without recording it, and predicts the other codes. It
// then feeds the sum of all code embeddings plus the text pad back through one talker forward.
// codes holds one row per codebook and one column per frame.
Qwen3TTSCodes Qwen3TTSLM::frameLoop(std::vector<float> last, std::vector<float> logits, int64_t maxSteps,
                                    const SpecialEmbeds& special, std::optional<int64_t> streamChunkFrames,
                                    const ChunkHandler& onChunk, const CancellationToken& cancel, bool icl) {
  const SamplingParams code0Params = SamplingParams::code0();
  Qwen3TTSCodes codes(size_t(config_.numPredictorCodebooks + 1));
  // Streaming inside the loop needs both a chunk size and a handler. A handler alone still gets
  // every frame, in one final call after the loop.
  const bool streaming = streamChunkFrames && onChunk;
  // Chunk sizes below 1 become 1, so a chunk never holds zero frames.
  const size_t chunk = size_t(std::max<int64_t>(1, streamChunkFrames.value_or(1)));
  size_t emitted = 0;
  Timing time;
  QElapsedTimer total, t;
  total.start();
  for (int64_t step = 0; step < maxSteps; ++step) {
    // A stop or a newer request ends the generation between two frames.
    cancel.throwIfCancelled();
    t.start();
    // Code 0 is sampled with the code-0 parameters and the code-0 history so far.
    const int32_t code0 = sampleToken(logits, code0Params, codes[0], uniform_);
    time.main += ms(t);
    // EOS ends the loop before the frame is stored, so the returned frame count excludes it.
    // Reaching maxSteps also ends the loop, with no EOS.
    if (code0 == config_.codecEOSID) {
      if (icl)
        qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM/ICL] EOS detected at step=%1 — stopping").arg(step);
      else
        qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] EOS detected at step=%1 (frames=%1) — stopping").arg(step);
      break;
    }
    codes[0].push_back(code0);
    t.start();
    const std::vector<float> e0 = codecEmbedding(code0);
    const std::vector<int32_t> rest = predictCodes(last, e0);
    for (size_t i = 0; i < rest.size(); ++i) codes[i + 1].push_back(rest[i]);
    time.predictor += ms(t);

    t.start();
    std::vector<float> next = e0;
    // The next talker input repeats frameEmbedding's sum, built from e0 and rest, plus the text
    // pad.
    for (int64_t i = 0; i < config_.numPredictorCodebooks; ++i) next = sum(std::move(next), predictorEmbedding(i, rest[size_t(i)]));
    next = sum(std::move(next), special.pad);
    time.agg += ms(t);

    t.start();
    // One position goes through the talker; its last hidden state and logits drive the next step.
    auto out = talkerForward(next);
    time.main += ms(t);
    ++time.forwards;
    last = std::move(out.lastHidden);
    logits = std::move(out.logits);

    if (step <= 2 || step % 50 == 0) {
      const QString sample = idList(rest, 0, 3);
      if (icl)
        qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM/ICL] step=%1 code_0=%2 codes_1_3=%3").arg(step).arg(code0).arg(sample);
      else
        qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] step=%1 code_0=%2 codes_1_3=%3 cache_len=%4")
                                              .arg(step).arg(code0).arg(sample).arg(talkerPosition());
    }
    // A chunk is sent once exactly `chunk` frames wait. One frame is added per step, so the
    // backlog never exceeds chunk. With chunk 4 and 10 frames, [0,4) and [4,8) are sent here and
    // [8,10) after the loop as final.
    if (streaming && codes[0].size() - emitted >= chunk) {
      backend_.rest();  // the chunk's decode runs on threads of its own
      onChunk(emitted, sliceCodes(codes, emitted, emitted + chunk), false);
      emitted += chunk;
    }
  }
  const size_t frames = codes[0].size();
  // The remainder, if any, goes out with the final flag. When the frame count divides evenly by
  // the chunk, or no frames were made, no call carries true.
  if (onChunk && emitted < frames) onChunk(emitted, sliceCodes(codes, emitted, frames), true);
  // The in-context run logs only its totals, without the phase breakdown.
  if (icl) {
    qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM/ICL] decode done: frames=%1, total=%2ms").arg(frames).arg(ms(total), 0, 'f', 2);
    return codes;
  }
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] decode done: frames=%1, total=%2ms").arg(frames).arg(ms(total), 0, 'f', 2);
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM]   breakdown: main=%1ms (%2×forward), predictor=%3ms, agg=%4ms")
                                        .arg(time.main, 0, 'f', 2).arg(time.forwards).arg(time.predictor, 0, 'f', 2)
                                        .arg(time.agg, 0, 'f', 2);
  // Per-frame figures are logged only when frames exist, which avoids a division by zero.
  if (frames > 0)
    qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM]   per-frame: main=%1ms, predictor=%2ms (15 steps × %3ms)")
                                          .arg(time.main / double(frames), 0, 'f', 3)
                                          .arg(time.predictor / double(frames), 0, 'f', 3)
                                          .arg(time.predictor / double(frames) / 15.0, 0, 'f', 3);
  return codes;
}

// Synthesis without a reference: checks the prompt, builds the prefill, runs it through the talker
// in one forward and hands the result to frameLoop.
Qwen3TTSCodes Qwen3TTSLM::generate(const std::vector<int32_t>& textTokens, std::optional<int32_t> languageID,
                                   std::optional<int32_t> speakerID, int64_t maxSteps,
                                   const std::optional<std::vector<int32_t>>& instructTokens,
                                   std::optional<int64_t> streamChunkFrames, const ChunkHandler& onChunk,
                                   const CancellationToken& cancel) {
  if (textTokens.size() < 8) invalid("a prompt needs at least 8 tokens");
  if (maxSteps < 0) invalid("the step limit cannot be negative");
  // generating_ lets one generation run at a time. Inputs are checked before waiting, and
  // cancellation is checked again once the lock is held, so a request ended while waiting does no
  // work.
  const std::lock_guard one(generating_);
  cancel.throwIfCancelled();
  const size_t instructCount = instructTokens ? instructTokens->size() : 0;
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] generate start: textTokens=%1, languageID=%2, speakerID=%3, instructTokens=%4, maxSteps=%5")
                                        .arg(textTokens.size()).arg(optionalID(languageID, "nil"))
                                        .arg(optionalID(speakerID, "none(VoiceDesign)")).arg(instructCount).arg(maxSteps);
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] config: mainHidden=%1, predictorHidden=%2, predictorLayers=%3, needsProjection=%4")
                                        .arg(config_.hiddenSize).arg(config_.predictorHiddenSize)
                                        .arg(config_.predictorLayers).arg(needsProjection() ? "true" : "false");
  QElapsedTimer t;
  t.start();
  const SpecialEmbeds special = specialEmbeds();
  const std::vector<float> prefill = buildInitialInputEmbeds(textTokens, languageID, speakerID, instructTokens, special);
  const int64_t length = int64_t(prefill.size()) / config_.hiddenSize;
  // The expected prefill head is 3 text tokens plus 5 prefix positions, or 6 with a speaker. The
  // log compares the built length with head + (n - 8) + 2 + instruct.
  const int64_t head = speakerID ? 9 : 8;
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] prefill embeds built: shape=[1,%1,%2] (expected seq=%3+%4+2+instruct(%5)=%6), build=%7ms")
                                        .arg(length).arg(config_.hiddenSize).arg(head).arg(textTokens.size() - 8)
                                        .arg(instructCount).arg(head + int64_t(textTokens.size()) - 8 + 2 + int64_t(instructCount))
                                        .arg(ms(t), 0, 'f', 2);
  cancel.throwIfCancelled();
  t.start();
  // Sized for the prefill plus one position per possible step, as frameLoop adds one talker
  // position per frame.
  beginTalker(length + maxSteps);
  auto out = talkerForward(prefill);
  const double elapsed = ms(t);
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] prefill forward: hidden=[1,%1,%2], elapsed=%3ms, per_pos=%4ms")
                                        .arg(length).arg(config_.hiddenSize).arg(elapsed, 0, 'f', 2)
                                        .arg(elapsed / double(length), 0, 'f', 3);
  return frameLoop(std::move(out.lastHidden), std::move(out.logits), maxSteps, special, streamChunkFrames, onChunk,
                   cancel, false);
}

// The in-context variant continues after reference codes and their transcript. It takes a required
// language and an optional speaker embedding, and does not stream.
Qwen3TTSCodes Qwen3TTSLM::generateWithICL(const std::vector<int32_t>& textTokens, const std::vector<int32_t>& refTextTokens,
                                          const Qwen3TTSCodes& refCodes,
                                          const std::optional<std::vector<float>>& speakerEmbedding, int32_t languageID,
                                          int64_t maxSteps, const CancellationToken& cancel) {
  if (textTokens.size() < 8) invalid("a prompt needs at least 8 tokens");
  if (refTextTokens.size() < 5) invalid("a transcript prompt needs at least 5 tokens");
  if (maxSteps < 0) invalid("the step limit cannot be negative");
  // One row per codebook, with at least one frame. The size check runs first, so refCodes[0] is
  // read only when rows exist.
  if (refCodes.size() != size_t(config_.numPredictorCodebooks + 1) || refCodes[0].empty())
    invalid("the reference needs one row per codebook and at least one frame");
  for (const auto& row : refCodes)
    if (row.size() != refCodes[0].size()) invalid("the reference rows differ in length");
  const std::lock_guard one(generating_);
  cancel.throwIfCancelled();
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] generateWithICL start: textTokens=%1, refTextTokens=%2, refFrames=%3, speakerEmbeddingDim=%4, languageID=%5, maxSteps=%6")
                                        .arg(textTokens.size()).arg(refTextTokens.size()).arg(refCodes[0].size())
                                        .arg(speakerEmbedding ? speakerEmbedding->size() : 0).arg(languageID).arg(maxSteps);
  QElapsedTimer t;
  t.start();
  const SpecialEmbeds special = specialEmbeds();
  const std::vector<float> prefill = buildICLInputEmbeds(textTokens, refTextTokens, refCodes, speakerEmbedding, languageID, special);
  const int64_t length = int64_t(prefill.size()) / config_.hiddenSize;
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] ICL prefill built: shape=[1,%1,%2], build=%3ms")
                                        .arg(length).arg(config_.hiddenSize).arg(ms(t), 0, 'f', 2);
  cancel.throwIfCancelled();
  t.start();
  beginTalker(length + maxSteps);
  auto out = talkerForward(prefill);
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] ICL prefill forward: hidden=[1,%1,%2], elapsed=%3ms")
                                        .arg(length).arg(config_.hiddenSize).arg(ms(t), 0, 'f', 2);
  // With no chunk size and no handler, frameLoop neither streams nor calls back.
  return frameLoop(std::move(out.lastHidden), std::move(out.logits), maxSteps, special, std::nullopt, {}, cancel, true);
}

}  // namespace parlwise
