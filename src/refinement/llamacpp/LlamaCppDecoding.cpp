/*
 * Turns llama.cpp token streams into text. tokenize sizes and fills a token vector, prefill feeds
 * a prompt in chunks, and appendPiece assembles each token's bytes into whole UTF-8 characters.
 * plainDecodeLoop samples one token at a time from a single context. speculativeDecodeLoop lets a
 * draft context propose tokens that the target context checks one by one, keeping both caches on
 * the same history. Both loops need a non-empty prompt, return the text with a stop reason and
 * timings, and throw LlamaCppEngineError when a required decode fails.
 */
#include "refinement/llamacpp/LlamaCppDecoding.h"

#include "refinement/llamacpp/LlamaCppEngineError.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace parlwise {
namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void throwDecodeFailed(const std::string& message) {
  throw LlamaCppEngineError(LlamaCppEngineErrorCode::decodeFailed, message);
}

// Length of the well-formed UTF-8 sequence at p[0..n): > 0 complete, 0 a valid but unfinished
// start at the end of the bytes, -1 malformed.
int utf8SequenceLength(const uint8_t* p, size_t n) {
  // For example, E2 82 with n = 2 is a valid start of a three-byte character and gives 0. C0 gives
  // -1, because lead bytes below C2 could only encode overlong forms. ED A0 also gives -1, because
  // it would encode a surrogate.
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  int len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (size_t(i) >= n) return 0;
    const uint8_t c = p[i];
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -1;
  }
  return len;
}

int prefill(llama_context* ctx, std::vector<llama_token>& tokens, size_t& chunkStart) {
  // llama.cpp aborts on a batch larger than the context's batch size.
  const size_t chunk = std::min<size_t>(512, llama_n_batch(ctx));
  for (chunkStart = 0; chunkStart < tokens.size(); chunkStart += chunk) {
    const auto count = int32_t(std::min(chunk, tokens.size() - chunkStart));
    const int rc = llama_decode(ctx, llama_batch_get_one(tokens.data() + chunkStart, count));
    if (rc != 0) return rc;
  }
  return 0;
}

int decodeOne(llama_context* ctx, llama_token token) { return llama_decode(ctx, llama_batch_get_one(&token, 1)); }

void requirePrompt(const std::vector<llama_token>& promptTokens) {
  // Sampling needs the logits of at least one evaluated token.
  if (promptTokens.empty()) throw LlamaCppEngineError(LlamaCppEngineErrorCode::tokenizeFailed);
}

}  // namespace

InferenceLoopResult SpeculativeInferenceResult::toInferenceLoopResult() const {
  return {output, generatedTokens, stopReason, prefillElapsedSec, decodeElapsedSec};
}

std::vector<llama_token> tokenize(const std::string& text, const llama_vocab* vocab, bool addSpecial,
                                  bool parseSpecial) {
  // llama_tokenize takes an int32 length, so a longer text yields no tokens, which the decode
  // loops then reject through requirePrompt.
  if (text.size() > size_t(INT32_MAX)) return {};
  const auto length = int32_t(text.size());
  // With a null buffer, llama_tokenize returns minus the needed count, so a non-negative result
  // means no tokens. INT32_MIN is refused because negating it would overflow.
  const int32_t needed = llama_tokenize(vocab, text.c_str(), length, nullptr, 0, addSpecial, parseSpecial);
  if (needed >= 0 || needed == INT32_MIN) return {};
  std::vector<llama_token> tokens(size_t(-needed), 0);
  const int32_t n =
      llama_tokenize(vocab, text.c_str(), length, tokens.data(), int32_t(tokens.size()), addSpecial, parseSpecial);
  if (n <= 0) return {};
  tokens.resize(size_t(n));
  return tokens;
}

std::string appendPiece(llama_token token, const llama_vocab* vocab, std::vector<uint8_t>& pendingBytes,
                        std::string& output) {
  char buffer[256];
  const int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
  if (n <= 0) return {};
  pendingBytes.insert(pendingBytes.end(), buffer, buffer + n);

  const size_t end = size_t(std::find(pendingBytes.begin(), pendingBytes.end(), 0) - pendingBytes.begin());
  std::string text;
  size_t tail = end;  // start of an unfinished character at the end, if any
  bool malformed = false;
  for (size_t i = 0; i < end;) {
    const int len = utf8SequenceLength(pendingBytes.data() + i, end - i);
    if (len > 0) {
      text.append(reinterpret_cast<const char*>(pendingBytes.data() + i), size_t(len));
      i += size_t(len);
    } else if (len == 0) {
      tail = i;
      break;
    } else {
      // A byte that can never start or continue a character: hold nothing back for it, or
      // every later piece would wait behind it.
      text += "\xEF\xBF\xBD";
      malformed = true;
      ++i;
    }
  }
  if (tail < end) {
    // Nothing is emitted and every pending byte is kept, complete characters included: pending "a"
    // E2 82 returns empty, and a following piece AC releases "a€" in one go.
    if (!malformed) return {};  // wait for the rest of the character
    // Once a malformed byte has been replaced, the text so far goes out and only the unfinished
    // tail stays pending.
    pendingBytes.erase(pendingBytes.begin(), pendingBytes.begin() + std::ptrdiff_t(tail));
  } else {
    pendingBytes.clear();
  }
  output += text;
  return text;
}

// Removes only the first think block, or everything from "<think>" to the end if it is never
// closed, then trims whitespace: "<think>x</think>\n\nHi " becomes "Hi".
std::string stripThinkBlocks(const std::string& text) {
  static const std::string open = "<think>", close = "</think>";
  std::string out = text;
  if (const size_t start = out.find(open); start != std::string::npos) {
    const size_t stop = out.find(close, start + open.size());
    out.erase(start, stop == std::string::npos ? std::string::npos : stop + close.size() - start);
  }
  return QString::fromStdString(out).trimmed().toStdString();
}

InferenceLoopResult plainDecodeLoop(llama_context* ctx, llama_sampler* sampler, const llama_vocab* vocab,
                                    std::vector<llama_token> promptTokens, int maxTokens,
                                    const PartialOutputCallback& onPartial) {
  requirePrompt(promptTokens);
  InferenceLoopResult result;
  const auto t0 = SteadyClock::now();
  size_t chunkStart = 0;
  if (const int rc = prefill(ctx, promptTokens, chunkStart); rc != 0)
    throwDecodeFailed("llama_decode returned " + std::to_string(rc) + " at chunk start " + std::to_string(chunkStart));
  const auto t1 = SteadyClock::now();
  // Decode time starts where prefill ended, so the two timings cover the call without overlapping.
  const auto t2 = t1;

  std::vector<uint8_t> pending;
  int64_t generated = 0;
  if (maxTokens <= 0) {
    result.stopReason = "max_tokens";
  } else {
    for (;;) {
      // Sampling reads the logits of the last decoded token, which is why each kept token is
      // decoded before the next pass.
      const llama_token token = llama_sampler_sample(sampler, ctx, -1);
      if (llama_vocab_is_eog(vocab, token)) {
        result.stopReason = "eos";
        break;
      }
      const std::string piece = appendPiece(token, vocab, pending, result.output);
      if (onPartial && !piece.empty()) onPartial(piece);
      const int rc = decodeOne(ctx, token);
      ++generated;
      // A failing decode here ends generation with the code in stopReason instead of throwing, and
      // the token's text already in output stays there.
      if (rc != 0) {
        result.stopReason = "decode_error_" + std::to_string(rc);
        break;
      }
      if (generated == maxTokens) {
        result.stopReason = "max_tokens";
        break;
      }
    }
  }
  result.generatedTokens = generated;
  result.prefillElapsedSec = secondsBetween(t0, t1);
  result.decodeElapsedSec = secondsBetween(t2, SteadyClock::now());
  return result;
}

SpeculativeInferenceResult speculativeDecodeLoop(llama_context* targetCtx, llama_sampler* targetSampler,
                                                 llama_context* draftCtx, llama_sampler* draftSampler,
                                                 const llama_vocab* vocab, std::vector<llama_token> promptTokens,
                                                 int maxTokens, int draftTokens) {
  requirePrompt(promptTokens);
  SpeculativeInferenceResult result;
  const auto t0 = SteadyClock::now();
  size_t chunkStart = 0;
  // Both contexts get the same prompt, so the draft predicts from the same history the target
  // sees.
  if (prefill(targetCtx, promptTokens, chunkStart) != 0 || prefill(draftCtx, promptTokens, chunkStart) != 0)
    throwDecodeFailed("specdec prefill");
  const auto t1 = SteadyClock::now();
  const auto t2 = t1;

  // Positions of the next token in each context, kept in step after every round.
  int64_t targetPos = int64_t(promptTokens.size());
  int64_t draftPos = targetPos;
  int64_t generated = 0, proposed = 0, accepted = 0;
  std::vector<uint8_t> pending;
  std::vector<llama_token> proposals;
  proposals.reserve(size_t(std::max(draftTokens, 0)));

  auto finish = [&](const char* reason) {
    result.stopReason = reason;
    result.generatedTokens = generated;
    result.totalProposed = proposed;
    result.totalAccepted = accepted;
    result.prefillElapsedSec = secondsBetween(t0, t1);
    result.decodeElapsedSec = secondsBetween(t2, SteadyClock::now());
    return result;
  };
  if (maxTokens < 1) return finish("max_tokens");

  for (;;) {
    proposals.clear();
    for (int j = 0; j < draftTokens; ++j) {
      const llama_token t = llama_sampler_sample(draftSampler, draftCtx, -1);
      if (llama_vocab_is_eog(vocab, t)) break;
      proposals.push_back(t);
      if (decodeOne(draftCtx, t) != 0) throwDecodeFailed("draft step");
      ++draftPos;
    }

    // With no proposals (the draft's first choice ended generation, or draftTokens ≤ 0), the
    // target picks one token itself and both contexts decode it.
    if (proposals.empty()) {
      const llama_token m = llama_sampler_sample(targetSampler, targetCtx, -1);
      if (llama_vocab_is_eog(vocab, m)) return finish("eos");
      appendPiece(m, vocab, pending, result.output);
      if (decodeOne(targetCtx, m) != 0) throwDecodeFailed("target solo");
      ++targetPos;
      if (decodeOne(draftCtx, m) != 0) throwDecodeFailed("draft sync solo");
      ++draftPos;
      ++generated;
    } else {
      const auto n = int64_t(proposals.size());
      proposed += n;
      bool allAccepted = true;
      for (int64_t i = 0; i < n; ++i) {
        // Each proposal is checked against the target's own sample at the same position; the
        // target advances only by decoding a matching token, one per step.
        const llama_token m = llama_sampler_sample(targetSampler, targetCtx, -1);
        appendPiece(m, vocab, pending, result.output);
        if (m != proposals[size_t(i)]) {
          // Proposals 0..i-1 are accepted and the target's token replaces proposal i. With
          // proposals a b c d and the target choosing another token at i = 2, generated grows by 3
          // and accepted by 2.
          generated += i + 1;
          if (llama_vocab_is_eog(vocab, m)) {
            accepted += i;
            return finish("eos");
          }
          if (decodeOne(targetCtx, m) != 0) throwDecodeFailed("target mismatch feed");
          targetPos += i + 1;
          accepted += i;
          // Drop the rejected proposals from the draft and give it the target's token instead.
          const int64_t p = draftPos - n + i;
          llama_memory_seq_rm(llama_get_memory(draftCtx), 0, llama_pos(p), -1);
          if (decodeOne(draftCtx, m) != 0) throwDecodeFailed("draft mismatch feed");
          draftPos = p + 1;
          allAccepted = false;
          break;
        }
        if (llama_vocab_is_eog(vocab, m)) {
          accepted += i + 1;
          generated += i + 1;
          return finish("eos");
        }
        // Checked before the token is decoded, so the target never decodes past the budget.
        // Because earlier steps passed this test, generated + i + 1 cannot exceed maxTokens in the
        // mismatch branch either.
        if (generated + i + 1 >= maxTokens) {
          accepted += i + 1;
          generated = maxTokens;
          return finish("max_tokens");
        }
        if (const int rc = decodeOne(targetCtx, m); rc != 0)
          throwDecodeFailed("target step i=" + std::to_string(i) + " code=" + std::to_string(rc) +
                            ", targetPos=" + std::to_string(targetPos + i));
      }
      // All n proposals matched, so both contexts have decoded every proposal and are already in
      // step.
      if (allAccepted) {
        accepted += n;
        generated += n;
        targetPos += n;
      }
    }
    if (generated >= maxTokens) return finish("max_tokens");
  }
}

// The acceptance rate is accepted over proposed with two decimals, and 0 when nothing was
// proposed: 30 of 40 prints rate=0.75.
QString speculativeStatisticsMessage(const SpeculativeInferenceResult& result) {
  const double rate =
      result.totalProposed < 1 ? 0.0 : double(result.totalAccepted) / double(result.totalProposed);
  return QStringLiteral("[SpecDec] proposed=%1 accepted=%2 rate=%3")
      .arg(result.totalProposed)
      .arg(result.totalAccepted)
      .arg(rate, 0, 'f', 2);
}

}  // namespace parlwise
