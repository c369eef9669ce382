#!/usr/bin/python3
"""Self-checks of the reference scripts; exit status 0 when every check holds.

  /usr/bin/python3 self_check.py [NAME ...]     NAME: safetensors quant mel speaker-mel bpe forward vocabulary
"""
import contextlib
import io
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import make_qwen3_asr_checkpoint as gen  # noqa: E402
import mlx_quant  # noqa: E402
import qwen3_asr_reference as ref  # noqa: E402
import qwen3_bpe  # noqa: E402
import qwen3_mel  # noqa: E402
import qwen3_tts_speaker_mel  # noqa: E402
import safetensors_np  # noqa: E402


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, cond, what):
        if not cond:
            self.failures.append(what)


def bpe_checks():
    c = Checks()
    c.expect(qwen3_bpe.pre_tokenize("a  b") == ["a", "\u0120", "\u0120b"], "two spaces")
    c.expect(qwen3_bpe.pre_tokenize("x\n")[-1] == "\u010a", "trailing line feed")
    c.expect(qwen3_bpe.pre_tokenize("x\r\ny") == ["x\u010d\u010ay"], "CR LF stays in the word")
    c.expect(qwen3_bpe.pre_tokenize("Hello, world!") == ["Hello,", "\u0120world!"], "punctuation stays")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "vocab.json"), "w") as f:
            f.write('{"a": 0, "b": 1, "ab": 2, "c": 3, "abc": 4}')
        with open(os.path.join(d, "merges.txt"), "w", newline="") as f:
            f.write("#version: 0.2\r\na b\r\nab c\r\n")
        tok = qwen3_bpe.Tokenizer.from_directory(d)
        c.expect(tok.ranks == {"a b": 2, "ab c": 4}, "CR LF ranks twice as far apart: %r" % tok.ranks)
        c.expect(tok.encode("abc") == [4] and tok.encode("ab") == [2], "merges")
        c.expect(tok.decode([0, 1]) == "ab", "decode")
    return c.failures


def make(folder, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        gen.main(["--out", folder] + list(args))
    return ref.Weights(folder)


def prompt_ids():
    return [262, 269]  # "language" " English" in the generator's small vocabulary


def forward_checks():
    c = Checks()
    table = {1000: (130, [104, 26]), 250: (33, [33]), 60: (8, [8]), 101: (14, [14])}
    for frames, (tokens, windows) in table.items():
        c.expect(ref.encoder_output_length(frames, 50) == tokens, "output length T=%d" % frames)
        c.expect(ref.attention_windows(frames, 50, 800) == windows, "windows T=%d" % frames)
    m = ref.window_mask(130, [0, 104, 130])
    c.expect(m[0, 103] == 0 and m[0, 104] == ref.NEG and m[129, 104] == 0, "block-diagonal mask")

    # NEOX pairing: element j turns with element j + D/2, by position * theta^(-2j/D)
    x = np.zeros((1, 1, 4))
    x[0, 0, 0] = 1.0
    y = ref.rope(x, np.array([1.0]), 10000.0)[0, 0]
    c.expect(np.allclose(y, [np.cos(1.0), 0, np.sin(1.0), 0]), "rope pairs j with j + D/2: %s" % y)
    x[0, 0] = [0, 1.0, 0, 0]
    y = ref.rope(x, np.array([2.0]), 10000.0)[0, 0]
    c.expect(np.allclose(y, [0, np.cos(0.02), 0, np.sin(0.02)]), "rope frequency theta^(-2j/D): %s" % y)

    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as d:
        # attention stays inside its window: with 2 chunks per window, changing chunk 9
        # moves the tokens of its own window (chunks 8, 9) and no other
        Ww = make(os.path.join(d, "windows"), "--n-window-infer", "200")
        mel = rng.uniform(-1, 1, (128, 1000))
        before = ref.encode_audio(Ww, mel)
        mel[:, 950:] += 0.5
        after = ref.encode_audio(Ww, mel)
        moved = np.abs(after - before).max(axis=1) > 1e-9
        c.expect(before.shape[0] == 130 and not moved[:104].any() and moved[104:].all(),
                 "windowed attention: tokens moved %s" % np.flatnonzero(moved).tolist())

        W = make(os.path.join(d, "bf16"), "--seed", "3")
        # two identical full chunks give identical tokens before the transformer
        mel = rng.uniform(-1, 1, (128, 250))
        mel[:, 100:200] = mel[:, :100]
        trace = {}
        out = ref.encode_audio(W, mel, trace)
        t = trace["encoder_tokens"]
        c.expect(out.shape == (33, 64), "encoder output shape %s" % (out.shape,))
        c.expect(np.array_equal(t[:13], t[13:26]), "positions restart in every chunk")

        # one token at a time through the cache equals the whole sequence at once
        dec = ref.Decoder(W)
        x = rng.standard_normal((9, 64))
        full, _ = dec.forward(x, None)
        h, cache = dec.forward(x[:5], None)
        steps = [h]
        h, cache = dec.forward(x[5:8], cache)
        steps.append(h)
        h, cache = dec.forward(x[8:], cache)
        steps.append(h)
        c.expect(np.allclose(np.concatenate(steps), full, rtol=1e-10, atol=1e-12), "cached steps = full pass")
        c.expect(cache[0][0].shape == (2, 9, 32), "cache holds every position")

        samples = (rng.standard_normal(16000 * 2) * 0.1).astype(np.float32)
        mel = qwen3_mel.log_mel(samples).astype(np.float64)
        base = ref.transcribe(W, mel, [], prompt_ids(), max_tokens=4)
        c.expect(base["audio_start"] == 9 and base["audio_end"] == 9 + base["audio"].shape[0], "audio span")
        c.expect(len(base["prompt"]) == 16 + base["audio"].shape[0] + 2, "prompt length")

        # quantised twins of the same float weights give nearly the same logits
        for bits, tol in ((8, 0.05), (4, 0.3)):
            q = ref.transcribe(make(os.path.join(d, "q%d" % bits), "--seed", "3", "--bits", str(bits)),
                               mel, [], prompt_ids(), max_tokens=1)
            err = np.abs(q["logits"][0] - base["logits"][0]).max() / np.abs(base["logits"][0]).max()
            print("  %d-bit prefill logits: max error %.4f of the largest float logit" % (bits, err))
            c.expect(err < tol, "%d-bit logits within %.2f of the float ones (got %.4f)" % (bits, tol, err))

        # shards and an index load to the same tensors as one file
        Ws = make(os.path.join(d, "sharded"), "--seed", "3", "--shards", "3")
        c.expect(set(Ws.raw) == set(W.raw) and all(
            np.array_equal(safetensors_np.as_float(Ws.raw[n]), safetensors_np.as_float(W.raw[n])) for n in W.raw),
            "sharded checkpoint")

        # the crafted checkpoint speaks its sentence whatever the audio, float and quantised
        sentence = [785, 3974, 13876, 38835, 34208, 916, 279, 15678, 5562, 13]
        for bits in ("16", "4", "5"):
            Wc = make(os.path.join(d, "crafted" + bits), "--crafted", "--bits", bits,
                      "--sentence-ids", ",".join(map(str, sentence)))
            for audio in (mel, np.full((128, 37), -1.5)):
                r = ref.transcribe(Wc, audio, [], prompt_ids(), max_tokens=40)
                c.expect(r["ids"] == sentence + [ref.IM_END], "crafted %s-bit: %s" % (bits, r["ids"]))
        # the stop rules: 151645 first gives [151645]; 151643 stops too; a loop runs to the cap
        for args, expected in ((["--sentence-ids", ""], [ref.IM_END]),
                               (["--sentence-ids", "785,151643,3974"], [785, ref.ENDOFTEXT]),
                               (["--sentence-ids", "785,3974", "--loop"], [785, 3974] * 5)):
            r = ref.transcribe(make(os.path.join(d, "stop"), "--crafted", *args), mel, [], prompt_ids(), max_tokens=10)
            c.expect(r["ids"] == expected, "stop rule %s: %s" % (args, r["ids"]))
    return c.failures


def vocabulary_checks():
    """The crafted sentence through the real Qwen3 vocabulary (skipped without the package)."""
    c = Checks()
    package = os.environ.get("PARLWISE_QWEN3_TOKENIZER_PACKAGE", "")
    if not os.path.exists(os.path.join(package, "models", "tokenizer.json")):
        print("  vocabulary: no Qwen3 tokenizer package, skipped")
        return c.failures
    sentence = "The quick brown fox jumps over the lazy dog."
    with tempfile.TemporaryDirectory() as d:
        W = make(d, "--crafted", "--bits", "4", "--tokenizer-dir", package, "--sentence", sentence)
        tok = qwen3_bpe.Tokenizer.from_directory(d)
        # the ids that the package's own encoder gives
        c.expect(tok.encode(sentence) == [785, 3974, 13876, 38835, 34208, 916, 279, 15678, 5562, 13], "sentence ids")
        c.expect(tok.encode("language English") == [11528, 6364], "language prompt ids")
        r = ref.transcribe(W, np.full((128, 300), -1.5), [], tok.encode("language English"), max_tokens=40)
        c.expect(ref.extract_text(tok.decode(r["ids"])) == sentence, "crafted sentence decodes: %r" % tok.decode(r["ids"]))
        c.expect(tok.decode([151644, 9707, 1879]) == "Hello world", "special tokens drop out of decoding")
    return c.failures


SUITES = {
    "safetensors": safetensors_np.self_check,
    "quant": mlx_quant.self_check,
    "mel": qwen3_mel.self_check,
    "speaker-mel": qwen3_tts_speaker_mel.self_check,
    "bpe": bpe_checks,
    "forward": forward_checks,
    "vocabulary": vocabulary_checks,
}


def main(argv):
    names = argv or list(SUITES)
    failed = 0
    for name in names:
        failures = SUITES[name]()
        for f in failures:
            print("FAIL [%s]: %s" % (name, f))
        print("%s: %s" % (name, "ok" if not failures else "%d failures" % len(failures)))
        failed += bool(failures)
    print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
