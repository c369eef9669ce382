#!/usr/bin/python3
"""Seeded tiny Qwen3-TTS talker checkpoints in the published naming, and an independent
PyTorch forward of the talker and its code predictor written from the model's description.

    qwen3_tts_talker.py make --out DIR [--seed 0] [--dtype float32|bfloat16] [--equal-widths]
        [--zero-codec-head] [--drop NAME ...] [--preset 0.6b|1.7b] [--tokenizer-dir DIR] [--hidden N]
    qwen3_tts_talker.py forward --model DIR --request REQUEST.json --out DIR

make writes config.json ({"talker_config": {..., "code_predictor_config": {...}}}) and
model.safetensors with "talker.model.*", "talker.text_projection.*", "talker.codec_head.weight",
"talker.code_predictor.model.*", "talker.code_predictor.lm_head.N.weight",
"talker.code_predictor.small_to_mtp_projection.*" and a "speaker_encoder.*" tensor that the
talker must ignore. --equal-widths gives the predictor the talker's width and no projection.
--zero-codec-head makes every code-0 logit 0, so the sampler's draws alone decide code 0.
--preset writes the published dimensions with random bf16 values (benchmarks).

forward reads REQUEST {"text_tokens", "language_id" (or null), "speaker_id" (or null),
"instruct_tokens", "frames": [[16 codes], ...], "predictor_codes": [code0, code1..15],
"icl": {"text_tokens", "ref_text_tokens", "ref_codes" (16 rows), "speaker_embedding" or null,
"language_id", "frames" (generated frames, optional)}} and writes float32 .npy files: prefill [T, hidden]; hidden [T + F, hidden]
(the final-normed states of one causal pass over the prefill followed by the frames' input
embeddings); code0_logits [T + F, codec vocab]; predictor_logits [15, predictor vocab] (input:
hidden[T - 1] and code 0's embedding, then codes 1..14 teacher-forced); icl_prefill, and icl_hidden and icl_code0_logits
over the ICL prefill followed by the icl frames.
Float64 throughout on the stored values.
"""
import argparse
import json
import os
import shutil
import sys

import numpy as np
import torch

from safetensors_np import Bf16, as_float, bf16_from_f32, load_folder, save_folder

THINK, THINK_BOS, THINK_EOS, PAD, BOS = 2154, 2156, 2157, 2148, 2149
TTS_BOS, TTS_EOS, TTS_PAD = 151672, 151673, 151671

TINY = dict(text_vocab=151936, text_dim=16, hidden=64, layers=2, heads=4, kv_heads=2, head_dim=16,
            intermediate=96, p_hidden=32, p_layers=2, p_intermediate=64, codebooks=15, p_vocab=2048,
            codec_vocab=3072)
PRESETS = {
    "0.6b": dict(TINY, text_dim=2048, hidden=1024, layers=28, heads=16, kv_heads=8, head_dim=128, intermediate=3072,
                 p_hidden=1024, p_layers=5, p_intermediate=3072),
    "1.7b": dict(TINY, text_dim=2048, hidden=2048, layers=28, heads=16, kv_heads=8, head_dim=128, intermediate=6144,
                 p_hidden=1024, p_layers=5, p_intermediate=3072),
}


def layer_shapes(prefix, d, heads, kv, hd, inter):
    return {
        prefix + "self_attn.q_proj.weight": (heads * hd, d),
        prefix + "self_attn.k_proj.weight": (kv * hd, d),
        prefix + "self_attn.v_proj.weight": (kv * hd, d),
        prefix + "self_attn.o_proj.weight": (d, heads * hd),
        prefix + "self_attn.q_norm.weight": (hd,),
        prefix + "self_attn.k_norm.weight": (hd,),
        prefix + "mlp.gate_proj.weight": (inter, d),
        prefix + "mlp.up_proj.weight": (inter, d),
        prefix + "mlp.down_proj.weight": (d, inter),
        prefix + "input_layernorm.weight": (d,),
        prefix + "post_attention_layernorm.weight": (d,),
    }


def checkpoint_shapes(s, equal_widths):
    p_hidden = s["hidden"] if equal_widths else s["p_hidden"]
    shapes = {
        "talker.model.text_embedding.weight": (s["text_vocab"], s["text_dim"]),
        "talker.text_projection.linear_fc1.weight": (s["text_dim"], s["text_dim"]),
        "talker.text_projection.linear_fc1.bias": (s["text_dim"],),
        "talker.text_projection.linear_fc2.weight": (s["hidden"], s["text_dim"]),
        "talker.text_projection.linear_fc2.bias": (s["hidden"],),
        "talker.model.codec_embedding.weight": (s["codec_vocab"], s["hidden"]),
        "talker.model.norm.weight": (s["hidden"],),
        "talker.codec_head.weight": (s["codec_vocab"], s["hidden"]),
        "talker.code_predictor.model.norm.weight": (p_hidden,),
    }
    for i in range(s["layers"]):
        shapes.update(layer_shapes(f"talker.model.layers.{i}.", s["hidden"], s["heads"], s["kv_heads"], s["head_dim"],
                                   s["intermediate"]))
    for i in range(s["p_layers"]):
        shapes.update(layer_shapes(f"talker.code_predictor.model.layers.{i}.", p_hidden, s["heads"], s["kv_heads"],
                                   s["head_dim"], s["p_intermediate"]))
    for i in range(s["codebooks"]):
        shapes[f"talker.code_predictor.model.codec_embedding.{i}.weight"] = (s["p_vocab"], s["hidden"])
        shapes[f"talker.code_predictor.lm_head.{i}.weight"] = (s["p_vocab"], p_hidden)
    if not equal_widths:
        shapes["talker.code_predictor.small_to_mtp_projection.weight"] = (p_hidden, s["hidden"])
        shapes["talker.code_predictor.small_to_mtp_projection.bias"] = (p_hidden,)
    return shapes, p_hidden


def make(args):
    s = dict(PRESETS[args.preset] if args.preset else TINY)
    if args.hidden:
        s["hidden"] = args.hidden
    shapes, p_hidden = checkpoint_shapes(s, args.equal_widths)
    rng = np.random.default_rng(args.seed)
    tensors = {}
    for name, shape in shapes.items():
        # float32 draws keep the full-size presets within a few GB of memory
        noise = rng.standard_normal(shape, dtype=np.float32)
        if name.endswith("norm.weight"):
            w = 1.0 + 0.1 * noise
        elif name.endswith(".bias"):
            w = 0.05 * noise
        elif "embedding" in name:
            w = 0.5 * noise
        else:
            w = noise / np.float32(np.sqrt(shape[-1]))
        del noise
        if args.zero_codec_head and name == "talker.codec_head.weight":
            w = np.zeros(shape)
        w = w.astype(np.float32)
        tensors[name] = Bf16(bf16_from_f32(w)) if args.dtype == "bfloat16" else w
    tensors["speaker_encoder.fc.weight"] = np.ones((4, 4), np.float32)
    tensors["talker.code_predictor.unused_buffer"] = np.ones((2,), np.float32)
    for name in args.drop:
        tensors.pop(name)
    os.makedirs(args.out, exist_ok=True)
    save_folder(tensors, args.out)
    config = {
        "model_type": "qwen3_tts",
        "talker_config": {
            "text_vocab_size": s["text_vocab"], "text_hidden_size": s["text_dim"], "hidden_size": s["hidden"],
            "num_hidden_layers": s["layers"], "num_attention_heads": s["heads"], "num_key_value_heads": s["kv_heads"],
            "head_dim": s["head_dim"], "intermediate_size": s["intermediate"], "rms_norm_eps": 1e-6,
            "rope_theta": 1000000, "max_position_embeddings": 32768, "num_code_groups": s["codebooks"] + 1,
            "vocab_size": s["codec_vocab"], "position_id_per_seconds": 13, "codec_bos_id": BOS,
            "codec_eos_token_id": 2150, "codec_pad_id": PAD,
            "code_predictor_config": {"hidden_size": p_hidden, "intermediate_size": s["p_intermediate"],
                                      "num_hidden_layers": s["p_layers"], "vocab_size": s["p_vocab"]},
        },
    }
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    if args.tokenizer_dir:
        for name in ("vocab.json", "merges.txt", "tokenizer_config.json"):
            shutil.copy(os.path.join(args.tokenizer_dir, name), os.path.join(args.out, name))


# ---- the forward -------------------------------------------------------------------------

class Talker:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            cfg = json.load(f)["talker_config"]
        self.cfg = cfg
        raw = load_folder(folder)
        self.w = {k: torch.tensor(np.asarray(as_float(v), dtype=np.float64)) for k, v in raw.items()}
        self.eps = float(cfg["rms_norm_eps"])
        self.theta = float(cfg["rope_theta"])
        self.heads, self.kv, self.hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
        self.layers = cfg["num_hidden_layers"]
        self.p_layers = cfg["code_predictor_config"]["num_hidden_layers"]
        self.codebooks = cfg["num_code_groups"] - 1

    def rms(self, x, w):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + self.eps) * w

    def rope(self, x, start):
        # x [heads, L, hd]; the two halves of a head rotate against each other.
        hd = x.shape[-1]
        inv = self.theta ** (-torch.arange(0, hd // 2, dtype=torch.float64) * 2 / hd)
        pos = torch.arange(start, start + x.shape[1], dtype=torch.float64)
        ang = pos[:, None] * inv[None, :]
        cos, sin = torch.cos(ang), torch.sin(ang)
        a, b = x[..., : hd // 2], x[..., hd // 2:]
        return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)

    def layer(self, p, x):
        w = self.w
        h = self.rms(x, w[p + "input_layernorm.weight"])
        L = x.shape[0]
        q = (h @ w[p + "self_attn.q_proj.weight"].T).reshape(L, self.heads, self.hd)
        k = (h @ w[p + "self_attn.k_proj.weight"].T).reshape(L, self.kv, self.hd)
        v = (h @ w[p + "self_attn.v_proj.weight"].T).reshape(L, self.kv, self.hd)
        q = self.rms(q, w[p + "self_attn.q_norm.weight"]).transpose(0, 1)
        k = self.rms(k, w[p + "self_attn.k_norm.weight"]).transpose(0, 1)
        v = v.transpose(0, 1)
        q, k = self.rope(q, 0), self.rope(k, 0)
        group = self.heads // self.kv
        k = k.repeat_interleave(group, 0)
        v = v.repeat_interleave(group, 0)
        scores = q @ k.transpose(1, 2) / np.sqrt(self.hd)
        mask = torch.triu(torch.ones(L, L, dtype=torch.bool), 1)
        scores = scores.masked_fill(mask, float("-inf"))
        att = torch.softmax(scores, -1) @ v  # [heads, L, hd]
        att = att.transpose(0, 1).reshape(L, self.heads * self.hd)
        x = x + att @ w[p + "self_attn.o_proj.weight"].T
        h = self.rms(x, w[p + "post_attention_layernorm.weight"])
        gate = h @ w[p + "mlp.gate_proj.weight"].T
        up = h @ w[p + "mlp.up_proj.weight"].T
        return x + (torch.nn.functional.silu(gate) * up) @ w[p + "mlp.down_proj.weight"].T

    def stack(self, x, prefix, layers, norm):
        for i in range(layers):
            x = self.layer(f"{prefix}layers.{i}.", x)
        return self.rms(x, self.w[norm])

    def talker(self, x):
        return self.stack(x, "talker.model.", self.layers, "talker.model.norm.weight")

    def predictor(self, x):
        pw = "talker.code_predictor.small_to_mtp_projection.weight"
        if pw in self.w:
            x = x @ self.w[pw].T + self.w["talker.code_predictor.small_to_mtp_projection.bias"]
        return self.stack(x, "talker.code_predictor.model.", self.p_layers, "talker.code_predictor.model.norm.weight")

    def embed_text(self, ids):
        w = self.w
        e = w["talker.model.text_embedding.weight"][torch.tensor(ids, dtype=torch.long)]
        h = torch.nn.functional.silu(e @ w["talker.text_projection.linear_fc1.weight"].T + w["talker.text_projection.linear_fc1.bias"])
        return h @ w["talker.text_projection.linear_fc2.weight"].T + w["talker.text_projection.linear_fc2.bias"]

    def codec(self, ids):
        return self.w["talker.model.codec_embedding.weight"][torch.tensor(ids, dtype=torch.long)]

    def frame_embedding(self, frame):
        e = self.codec([frame[0]])[0]
        for i in range(self.codebooks):
            e = e + self.w[f"talker.code_predictor.model.codec_embedding.{i}.weight"][frame[i + 1]]
        return e

    def specials(self):
        e = self.embed_text([TTS_BOS, TTS_EOS, TTS_PAD])
        return e[0], e[1], e[2]

    def initial(self, tokens, language, speaker, instruct):
        bos_e, eos_e, pad_e = self.specials()
        prefix = [THINK, THINK_BOS, THINK if language is None else language, THINK_EOS]
        if speaker is not None:
            prefix.append(speaker)
        prefix += [PAD, BOS]
        D = len(prefix)
        rows = []
        if instruct:
            rows += list(self.embed_text(instruct))
        text = self.embed_text(tokens)
        rows += [text[i] for i in range(3)]
        codec = self.codec(prefix[: D - 1])
        for i in range(D - 1):
            rows.append((pad_e if i < D - 2 else bos_e) + codec[i])
        pad_c = self.codec([PAD])[0]
        for i in range(3, len(tokens) - 5):
            rows.append(text[i] + pad_c)
        rows.append(eos_e + pad_c)
        rows.append(pad_e + self.codec([BOS])[0])
        return torch.stack(rows)

    def icl(self, tokens, ref_tokens, ref_codes, speaker, language):
        bos_e, eos_e, pad_e = self.specials()
        prefix = list(self.codec([THINK, THINK_BOS, language, THINK_EOS]))
        if speaker is not None:
            prefix.append(torch.tensor(speaker, dtype=torch.float64))
        prefix.append(self.codec([PAD])[0])
        text, ref_text = self.embed_text(tokens), self.embed_text(ref_tokens)
        rows = [text[i] for i in range(3)]
        for i, c in enumerate(prefix):
            rows.append((pad_e if i < len(prefix) - 1 else bos_e) + c)
        pad_c = self.codec([PAD])[0]
        body = [ref_text[i] for i in range(3, len(ref_tokens) - 2)] + [text[i] for i in range(3, len(tokens) - 5)]
        rows += [b + pad_c for b in body]
        rows.append(eos_e + pad_c)
        rows.append(pad_e + self.codec([BOS])[0])
        for t in range(len(ref_codes[0])):
            rows.append(pad_e + self.frame_embedding([row[t] for row in ref_codes]))
        return torch.stack(rows)


def save(path, x):
    np.save(path, np.asarray(x.detach().numpy() if torch.is_tensor(x) else x, dtype=np.float32))


def forward(args):
    m = Talker(args.model)
    with open(args.request) as f:
        req = json.load(f)
    os.makedirs(args.out, exist_ok=True)
    prefill = m.initial(req["text_tokens"], req.get("language_id"), req.get("speaker_id"), req.get("instruct_tokens"))
    save(os.path.join(args.out, "prefill.npy"), prefill)
    _, _, pad_e = m.specials()
    frames = [m.frame_embedding(fr) + pad_e for fr in req.get("frames", [])]
    seq = torch.cat([prefill] + ([torch.stack(frames)] if frames else []))
    hidden = m.talker(seq)
    save(os.path.join(args.out, "hidden.npy"), hidden)
    save(os.path.join(args.out, "code0_logits.npy"), hidden @ m.w["talker.codec_head.weight"].T)
    codes = req.get("predictor_codes")
    if codes:
        last = hidden[prefill.shape[0] - 1]
        x = torch.stack([last, m.codec([codes[0]])[0]])
        logits = []
        for i in range(m.codebooks):
            h = m.predictor(x)
            logits.append(h[-1] @ m.w[f"talker.code_predictor.lm_head.{i}.weight"].T)
            if i + 1 < m.codebooks:
                e = m.w[f"talker.code_predictor.model.codec_embedding.{i}.weight"][codes[i + 1]]
                x = torch.cat([x, e[None]])
        save(os.path.join(args.out, "predictor_logits.npy"), torch.stack(logits))
    icl = req.get("icl")
    if icl:
        icl_prefill = m.icl(icl["text_tokens"], icl["ref_text_tokens"], icl["ref_codes"], icl.get("speaker_embedding"),
                            icl["language_id"])
        save(os.path.join(args.out, "icl_prefill.npy"), icl_prefill)
        # The continuation: the generated frames fed back after the prefill, as in the plain case.
        generated = [m.frame_embedding(fr) + pad_e for fr in icl.get("frames", [])]
        icl_hidden = m.talker(torch.cat([icl_prefill] + ([torch.stack(generated)] if generated else [])))
        save(os.path.join(args.out, "icl_hidden.npy"), icl_hidden)
        save(os.path.join(args.out, "icl_code0_logits.npy"), icl_hidden @ m.w["talker.codec_head.weight"].T)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make")
    mk.add_argument("--out", required=True)
    mk.add_argument("--seed", type=int, default=0)
    mk.add_argument("--dtype", choices=("float32", "bfloat16"), default="float32")
    mk.add_argument("--equal-widths", action="store_true")
    mk.add_argument("--zero-codec-head", action="store_true")
    mk.add_argument("--drop", action="append", default=[])
    mk.add_argument("--preset", choices=sorted(PRESETS))
    mk.add_argument("--tokenizer-dir")
    mk.add_argument("--hidden", type=int, help="the talker's width (the speaker vector's length)")
    fw = sub.add_parser("forward")
    fw.add_argument("--model", required=True)
    fw.add_argument("--request", required=True)
    fw.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    torch.set_grad_enabled(False)
    (make if args.command == "make" else forward)(args)


if __name__ == "__main__":
    main(sys.argv[1:])
