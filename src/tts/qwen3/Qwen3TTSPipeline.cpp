/*
 * Turns text into speech with the local model. load fetches the files, then builds the text
 * tokenizer, talker and audio codec on worker threads. synthesize runs one request through these
 * parts. It wraps the text as a chat prompt and picks the variant's inputs: a preset speaker, a
 * voice-design instruction, or a reference clip for in-context cloning. It then runs the talker's
 * generation on a worker and decodes all resulting codes to samples with the codec. When
 * streaming, each chunk's decoded audio goes to the caller during generation, on the worker
 * thread. Timings and a set of notes describing the run come back with the audio.
 */
#include "tts/qwen3/Qwen3TTSPipeline.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <algorithm>

#include "foundation/TextMetrics.h"
#include "foundation/async/Worker.h"
#include "tts/qwen3/Qwen3TTSLog.h"
#include "tts/qwen3/Qwen3TTSModelFiles.h"

namespace parlwise {

namespace tokens = qwen3_tts_tokens;

namespace {

// The first three and last five prompt ids that synthesize compares against. They are used only to
// log whether the prompt has the expected structure.
const std::vector<int32_t> kRoleHeader{151644, 77091, 198};
const std::vector<int32_t> kCloseTail{151645, 198, 151644, 77091, 198};

// Formats ids as "[1, 2, 3]" for the log.
QString idList(const std::vector<int32_t>& ids) {
  QStringList parts;
  for (int32_t id : ids) parts << QString::number(id);
  return "[" + parts.join(", ") + "]";
}

// Both head and tail clamp n to the size, so tail of a 3-id list with n = 5 returns all three ids.
std::vector<int32_t> head(const std::vector<int32_t>& ids, size_t n) {
  return {ids.begin(), ids.begin() + ptrdiff_t(std::min(n, ids.size()))};
}
std::vector<int32_t> tail(const std::vector<int32_t>& ids, size_t n) {
  return {ids.end() - ptrdiff_t(std::min(n, ids.size())), ids.end()};
}

// Nanoseconds to fractional milliseconds, for example 1500000 ns becomes 1.5.
double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }
QString f1(double v) { return QString::number(v, 'f', 1); }
QString f2(double v) { return QString::number(v, 'f', 2); }

// Without a speaker id, as in voice design, the label names no voice.
QString speakerLabel(tokens::Voice voice, std::optional<int32_t> speakerID) {
  return speakerID ? QString("%1(%2)").arg(tokens::rawValue(voice)).arg(*speakerID) : QString("none(VoiceDesign)");
}

// The speaker id and instruction tokens chosen per variant, copied by value into the worker job.
struct VariantInputs {
  std::optional<int32_t> speakerID;
  std::optional<std::vector<int32_t>> instructTokens;
};

}  // namespace

// Only the two named sizes map to base and voiceDesign. Every other size is treated as
// customVoice.
Qwen3TTSVariant qwen3TTSVariant(Qwen3TTSModelSize size) {
  switch (size) {
    case Qwen3TTSModelSize::baseLarge: return Qwen3TTSVariant::base;
    case Qwen3TTSModelSize::voiceDesignLarge: return Qwen3TTSVariant::voiceDesign;
    default: return Qwen3TTSVariant::customVoice;
  }
}

// An enum value outside the three cases gives an empty label.
QString variantLabel(Qwen3TTSVariant variant) {
  switch (variant) {
    case Qwen3TTSVariant::customVoice: return "custom";
    case Qwen3TTSVariant::base: return "base";
    case Qwen3TTSVariant::voiceDesign: return "voiceDesign";
  }
  return {};
}

// The estimate is min(chars × 4 + 128, 7500), so 100 characters give 528. An override of 50 gives
// 50, an override of 1000 stays at 528, and 0 or a negative override is raised to 1.
Qwen3TTSPipeline::StepLimit Qwen3TTSPipeline::stepLimit(qsizetype characters, std::optional<int> maxFramesOverride) {
  const int64_t estimate = std::min<int64_t>(int64_t(characters) * 4 + 128, 7500);
  if (!maxFramesOverride) return {estimate, estimate, "estimate=chars*4+128 cap7500"};
  return {std::max<int64_t>(1, std::min<int64_t>(estimate, *maxFramesOverride)), estimate,
          "prefix_probe=" + QString::number(*maxFramesOverride)};
}

Qwen3TTSPipeline::Qwen3TTSPipeline(Qwen3TTSModelSize modelSize, Qwen3TTSLMConfig lmConfig,
                                   Qwen3TTSTokenizerConfig tokenizerConfig,
                                   std::shared_ptr<const Qwen3NativeTokenizer> textTokenizer,
                                   std::shared_ptr<Qwen3TTSLM> lm, std::shared_ptr<Qwen3TTSAudioTokenizer> audioTokenizer,
                                   QString lmCacheDir, QString tokenizerCacheDir)
    : modelSize_(modelSize),
      lmConfig_(std::move(lmConfig)),
      tokenizerConfig_(std::move(tokenizerConfig)),
      textTokenizer_(std::move(textTokenizer)),
      lm_(std::move(lm)),
      audioTokenizer_(std::move(audioTokenizer)),
      lmCacheDir_(std::move(lmCacheDir)),
      tokenizerCacheDir_(std::move(tokenizerCacheDir)) {}

QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>> Qwen3TTSPipeline::load(Qwen3TTSModelSize modelSize, Progress progress) {
  if (progress) progress("Preparing…", 0.0);
  auto ensure = qwen3_tts_model_files::ensure(modelSize, progress);
  const auto folders = co_await std::move(ensure);
  auto loading = loadFrom(modelSize, folders.lm, folders.codec, progress);
  co_return co_await std::move(loading);
}

QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>> Qwen3TTSPipeline::loadFrom(Qwen3TTSModelSize modelSize, QString lmFolder,
                                                                          QString codecFolder, Progress progress) {
  // Let the main thread breathe once between the file stage and the model building.
  auto yield = QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await std::move(yield);
  if (progress) progress("Reading config…", 0.82);
  // Each configuration read falls back to defaults; for the talker these are the size's own
  // defaults.
  const Qwen3TTSLMConfig lmConfig = readLMConfig(lmFolder, Qwen3TTSLMConfig::fallback(modelSize));
  const Qwen3TTSTokenizerConfig tokenizerConfig = readTokenizerConfig(codecFolder, Qwen3TTSTokenizerConfig{});

  if (progress) progress("Loading text tokenizer…", 0.85);
  // The three loads run one after another, each on a worker thread. The coroutine resumes between
  // them, so progress can be reported at each step.
  auto tokenizerJob = runOnWorker([lmFolder] {
    return std::make_shared<const Qwen3NativeTokenizer>(Qwen3NativeTokenizer::fromDirectory(lmFolder.toStdString()));
  });
  auto textTokenizer = co_await std::move(tokenizerJob);

  if (progress) progress("Loading LM…", 0.9);
  auto lmJob = runOnWorker([lmFolder, lmConfig] { return std::shared_ptr<Qwen3TTSLM>(Qwen3TTSLM::load(lmFolder, lmConfig)); });
  auto lm = co_await std::move(lmJob);

  if (progress) progress("Loading audio tokenizer…", 0.96);
  auto codecJob = runOnWorker([codecFolder] { return std::shared_ptr<Qwen3TTSAudioTokenizer>(Qwen3TTSAudioTokenizer::load(codecFolder)); });
  auto codec = co_await std::move(codecJob);

  co_return std::make_shared<Qwen3TTSPipeline>(modelSize, lmConfig, tokenizerConfig, std::move(textTokenizer),
                                               std::move(lm), std::move(codec), lmFolder, codecFolder);
}

std::vector<int32_t> Qwen3TTSPipeline::encode(const QString& text) const {
  return textTokenizer_->encode(text.toStdString(), true);
}

// Puts the text in an assistant turn and opens a further assistant turn after it. The header and
// tail checks below test the ids this produces.
std::vector<int32_t> Qwen3TTSPipeline::chatPromptTokens(const QString& text) const {
  return encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n");
}

// The instruction becomes a user turn. Only the voice-design variant uses it.
std::vector<int32_t> Qwen3TTSPipeline::instructPromptTokens(const QString& instruction) const {
  return encode("<|im_start|>user\n" + instruction + "<|im_end|>\n");
}

QCoro::Task<Qwen3TTSPipeline::Output> Qwen3TTSPipeline::synthesize(
    QString text, QString language, std::optional<QString> voiceName, std::optional<TTSRequest::ReferenceAudio> reference,
    std::optional<QString> extraInstruction, std::optional<int> maxFramesOverride, std::optional<int> streamChunkFrames,
    ChunkCallback onChunk, CancellationToken cancel) {
  QElapsedTimer total;
  total.start();
  // A missing tokenizer, talker or codec ends the request before any timing or tokenizing.
  if (!textTokenizer_ || !lm_ || !audioTokenizer_) throw TTSError::modelNotLoaded();
  const qsizetype chars = characterCount(text);
  // Longer texts are cut to their first 80 characters plus an ellipsis, and the preview is
  // redacted in the log.
  const QString preview = chars <= 80 ? text : leadingCharacters(text, 80) + "…";
  qCInfo(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] === synthesize start ===";
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] input text: chars=%1, preview=%2").arg(chars).arg(log::redact(preview));
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] request: language=%1, voice=%2, extraInstruction=%3")
                                              .arg(language, voiceName.value_or("nil"),
                                                   extraInstruction ? log::redact(*extraInstruction) : QString("nil"));

  QElapsedTimer t;
  t.start();
  const std::vector<int32_t> prompt = chatPromptTokens(text);
  const double tokenizeMs = msSince(t);
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] tokenize: tokens=%1, head=%2, tail=%3, elapsed=%4ms")
                                              .arg(prompt.size()).arg(idList(head(prompt, 12)), idList(tail(prompt, 8)), f1(tokenizeMs));
  // A mismatch is only logged at critical level. Synthesis goes on with the prompt as it is.
  const bool headerOK = prompt.size() >= 3 && head(prompt, 3) == kRoleHeader;
  const bool tailOK = prompt.size() >= 5 && tail(prompt, 5) == kCloseTail;
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] prompt structure: role_header_OK=%1, close_tail_OK=%2")
                                              .arg(headerOK ? "true" : "false", tailOK ? "true" : "false");
  if (!headerOK)
    qCCritical(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] role header mismatch! expected=%1, got=%2")
                                                    .arg(idList(kRoleHeader), idList(head(prompt, 3)));
  if (!tailOK)
    qCCritical(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] close tail mismatch! expected=%1, got=%2")
                                                    .arg(idList(kCloseTail), idList(tail(prompt, 5)));

  const tokens::Language lang = tokens::languageForCode(language);
  const int32_t languageID = tokens::languageID(lang);
  // An absent or unknown voice name falls back to serena.
  const tokens::Voice voice = voiceName ? tokens::voiceFromRawValue(*voiceName).value_or(tokens::Voice::serena) : tokens::Voice::serena;
  const Qwen3TTSVariant variant = qwen3TTSVariant(modelSize_);
  const QString transcript = reference ? reference->transcript.trimmed() : QString();
  // Cloning needs the base variant, a reference, and a transcript that is not empty after
  // trimming. A base request whose reference lacks a transcript uses the preset speaker instead.
  const bool icl = variant == Qwen3TTSVariant::base && reference && !transcript.isEmpty();
  const StepLimit steps = stepLimit(chars, maxFramesOverride);

  QElapsedTimer lmTimer;
  lmTimer.start();
  Qwen3TTSCodes codes;
  VariantInputs inputs;
  size_t iclRefFrames = 0;
  // Local copies of the shared pointers are captured by the worker jobs, so the talker and codec
  // stay alive for as long as the jobs run.
  std::shared_ptr<Qwen3TTSLM> lm = lm_;
  std::shared_ptr<Qwen3TTSAudioTokenizer> codec = audioTokenizer_;
  if (!icl) {
    // This untrimmed check only decides the warnings. Voice design itself requires an instruction
    // that is not blank after trimming.
    const bool hasInstruction = extraInstruction && !extraInstruction->isEmpty();
    switch (variant) {
      case Qwen3TTSVariant::customVoice:
        if (hasInstruction)
          qCCritical(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] extraInstruction passed to CustomVoice — ignoring (VoiceDesign のみで使用)";
        if (reference)
          qCCritical(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] referenceAudio passed to CustomVoice — ignoring (Base Voice Cloning のみで使用)";
        // customVoice and base both pass a preset speaker id. voiceDesign passes none and relies
        // on the instruction tokens alone.
        inputs.speakerID = tokens::speakerID(voice);
        break;
      case Qwen3TTSVariant::base:
        if (reference)
          qCCritical(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] Base variant with reference audio — ICL not implemented yet (Phase 3a 後半), falling back to speaker preset";
        if (hasInstruction)
          qCCritical(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] extraInstruction passed to Base — ignoring (VoiceDesign のみで使用)";
        inputs.speakerID = tokens::speakerID(voice);
        break;
      case Qwen3TTSVariant::voiceDesign:
        if (reference)
          qCCritical(lcQwen3TTSPipeline).noquote() << "[TTS/Qwen3 Pipeline] referenceAudio passed to VoiceDesign — ignoring (Base のみで使用)";
        if (extraInstruction && !extraInstruction->trimmed().isEmpty())
          inputs.instructTokens = instructPromptTokens(extraInstruction->trimmed());
        break;
    }
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] variant=%1, codec IDs: language=%2(%3), speaker=%4, instructTokens=%5")
                                                .arg(variantLabel(variant), tokens::name(lang)).arg(languageID)
                                                .arg(speakerLabel(voice, inputs.speakerID))
                                                .arg(inputs.instructTokens ? inputs.instructTokens->size() : 0);
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] LM generate: maxSteps=%1 (%2)").arg(steps.limit).arg(steps.reason);

    Qwen3TTSLM::ChunkHandler handler;
    // The handler is set only when both a chunk size and a callback are given. Otherwise generate
    // receives an empty handler.
    if (streamChunkFrames && onChunk)
      handler = [codec, onChunk](size_t startFrame, const Qwen3TTSCodes& chunk, bool isFinal) {
        QElapsedTimer timer;
        timer.start();
        const Qwen3TTSAudio audio = codec->decodeStreamingChunk(chunk);
        qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] streaming chunk decoded: startFrame=%1, frames=%2, samples=%3, elapsed=%4ms, final=%5")
                                                    .arg(startFrame).arg(chunk.empty() ? 0 : chunk[0].size())
                                                    .arg(audio.samples.size()).arg(f1(msSince(timer)))
                                                    .arg(isFinal ? "true" : "false");
        onChunk(audio.samples, audio.sampleRate);
      };
    std::optional<int64_t> chunkFrames;
    if (streamChunkFrames) chunkFrames = *streamChunkFrames;
    // Everything is captured by value, so the job does not touch the coroutine's frame while the
    // coroutine is suspended.
    auto job = runOnWorker([lm, prompt, languageID, inputs, steps, chunkFrames, handler, cancel] {
      return lm->generate(prompt, languageID, inputs.speakerID, steps.limit, inputs.instructTokens, chunkFrames, handler, cancel);
    });
    codes = co_await std::move(job);
  } else {
    // 48000 samples at 24000 Hz give 2.00 s. A sample rate of 0 or below logs 0.
    const double refSeconds = reference->sampleRate > 0 ? double(reference->samples.size()) / reference->sampleRate : 0.0;
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] variant=base, ICL mode: ref_audio_sec=%1, ref_transcript_chars=%2, codec IDs: language=%3(%4)")
                                                .arg(f2(refSeconds)).arg(characterCount(transcript))
                                                .arg(tokens::name(lang)).arg(languageID);
    // The samples are copied once here, then copied into each of the two jobs.
    auto samples = reference->samples;
    const int rate = reference->sampleRate;
    QElapsedTimer timer;
    timer.start();
    auto encodeJob = runOnWorker([codec, samples, rate] { return codec->encode(samples, rate); });
    const Qwen3TTSCodes refCodes = co_await std::move(encodeJob);
    // Rows are indexed by codebook, so the frame count is the length of row 0.
    iclRefFrames = refCodes.empty() ? 0 : refCodes[0].size();
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] ref audio encoded: frames=%1, elapsed=%2ms")
                                                .arg(iclRefFrames).arg(f1(msSince(timer)));
    timer.start();
    auto speakerJob = runOnWorker([codec, samples, rate] { return codec->speakerEmbedding(samples, rate); });
    const std::vector<float> speaker = co_await std::move(speakerJob);
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] speaker embedding extracted: dim=%1, elapsed=%2ms")
                                                .arg(speaker.size()).arg(f1(msSince(timer)));
    // Unlike chatPromptTokens, the reference prompt closes its turn without opening another.
    const std::vector<int32_t> refPrompt = encode("<|im_start|>assistant\n" + transcript + "<|im_end|>\n");
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] ICL LM generate: maxSteps=%1 (%2)").arg(steps.limit).arg(steps.reason);
    auto job = runOnWorker([lm, prompt, refPrompt, refCodes, speaker, languageID, steps, cancel] {
      return lm->generateWithICL(prompt, refPrompt, refCodes, speaker, languageID, steps.limit, cancel);
    });
    codes = co_await std::move(job);
  }
  // A cancellation seen only after generation still skips decoding.
  cancel.throwIfCancelled();

  const double lmMs = msSince(lmTimer);
  const size_t frames = codes.empty() ? 0 : codes[0].size();
  const double msPerFrame = frames ? lmMs / double(frames) : 0.0;
  // Each frame has 16 codes, so 100 frames in 2000 ms give 100 × 16 / 2 = 800 codes per second.
  const double codesPerSecond = lmMs > 0 ? double(frames) * 16.0 / (lmMs / 1000.0) : 0.0;
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] LM generate done: frames=%1, elapsed=%2ms, msPerFrame=%3ms, avg_tok/s=%4")
                                              .arg(frames).arg(f1(lmMs), f1(msPerFrame), f1(codesPerSecond));
  if (frames > 0) {
    const auto& row0 = codes[0];
    qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] code_0 sample: head=%1, tail=%2")
                                                .arg(idList(head(row0, 10)), idList(tail(row0, 5)));
    // Counts of the codec's end, pad and begin ids in row 0 are logged at critical level. The
    // codes are still decoded unchanged.
    const auto count = [&](int32_t id) { return std::count(row0.begin(), row0.end(), id); };
    const auto eos = count(tokens::codecEOSID), pad = count(tokens::codecPadID), bos = count(tokens::codecBOSID);
    if (eos || pad || bos)
      qCCritical(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] code_0 contains special tokens: eos=%1, pad=%2, bos=%3")
                                                      .arg(eos).arg(pad).arg(bos);
  }

  QElapsedTimer decodeTimer;
  decodeTimer.start();
  // All codes are decoded in one pass, even when streaming has already decoded them chunk by
  // chunk.
  auto decodeJob = runOnWorker([codec, codes] { return codec->decode(codes); });
  Qwen3TTSAudio audio = co_await std::move(decodeJob);
  const double decodeMs = msSince(decodeTimer);
  const double duration = audio.sampleRate > 0 ? double(audio.samples.size()) / audio.sampleRate : 0.0;
  // Audio seconds per decoding second: 10 s of audio decoded in 2000 ms gives 5.00.
  const double decodeSpeed = duration > 0 && decodeMs > 0 ? duration / (decodeMs / 1000.0) : 0.0;
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] decode done: samples=%1, duration=%2s, elapsed=%3ms, RTFx=%4")
                                              .arg(audio.samples.size()).arg(f2(duration), f1(decodeMs), f2(decodeSpeed));
  const double totalMs = msSince(total);
  qCInfo(lcQwen3TTSPipeline).noquote() << QString("[TTS/Qwen3 Pipeline] === synthesize done: total=%1ms (tokenize=%2ms, LM=%3ms, decode=%4ms) ===")
                                              .arg(f1(totalMs), f1(tokenizeMs), f1(lmMs), f1(decodeMs));
  const double totalSeconds = totalMs / 1000.0;
  // 10 s of audio made in 5 s total gives RTFx 2.00, and the inverse ratio 0.50. Dividing by
  // max(duration, 0.001) keeps the inverse finite for empty audio.
  const double rtf = duration > 0 && totalSeconds > 0 ? duration / totalSeconds : 0.0;
  qCInfo(lcQwen3TTSPipeline).noquote()
      << QString("[TTS/Qwen3 SUMMARY] input=%1chars → audio=%2s (%3 chars/s読み上げ), synth=%4s [LM=%5s, decode=%6s], RTFx=%7x (合成時間/音声時間=%8x), %9ms/char")
             .arg(chars).arg(f2(duration), f1(duration > 0 ? double(chars) / duration : 0.0), f2(totalSeconds),
                             f2(lmMs / 1000.0), f2(decodeMs / 1000.0), f2(rtf), f2(totalSeconds / std::max(duration, 0.001)))
             .arg(QString::number(chars > 0 ? totalMs / double(chars) : 0.0, 'f', 0));

  Output out;
  out.sampleRate = audio.sampleRate;
  out.samples = std::move(audio.samples);
  // An optional number as text, or "none" when absent.
  const auto orNone = [](auto v) { return v ? QString::number(*v) : QString("none"); };
  // Cloning reports no speaker id, even though inputs keeps its default there.
  const std::optional<int32_t> speakerID = icl ? std::nullopt : inputs.speakerID;
  out.notes = {{"model_size", qwen3_tts_model_size::rawValue(modelSize_)},
               {"lm_bits", QString::number(lmConfig_.bits)},
               {"audio_tokens", QString::number(frames)},
               {"codebooks", QString::number(tokenizerConfig_.decoderNumQuantizers)},
               {"variant", variantLabel(variant)},
               {"voice_cloning", icl ? "yes" : "no"},
               {"voice_design", inputs.instructTokens ? "yes" : "no"},
               {"prefix_probe", maxFramesOverride ? "yes" : "no"},
               {"streaming_probe", streamChunkFrames ? "yes" : "no"},
               {"stream_chunk_frames", orNone(streamChunkFrames)},
               {"max_steps", QString::number(steps.limit)},
               {"estimated_max_steps", QString::number(steps.estimate)},
               {"max_frames_override", orNone(maxFramesOverride)},
               {"language", tokens::name(lang)},
               {"language_id", QString::number(languageID)},
               {"speaker", icl ? QString("icl(full)") : speakerID ? tokens::rawValue(voice) : QString("none")},
               {"speaker_id", orNone(speakerID)},
               {"text_tokens", QString::number(prompt.size())},
               {"instruct_tokens", QString::number(inputs.instructTokens ? inputs.instructTokens->size() : 0)},
               {"icl_ref_frames", QString::number(iclRefFrames)},
               {"tokenize_ms", f1(tokenizeMs)},
               {"lm_ms", f1(lmMs)},
               {"decode_ms", f1(decodeMs)},
               {"total_ms", f1(totalMs)},
               {"lm_ms_per_frame", f1(msPerFrame)}};
  co_return out;
}

}  // namespace parlwise
