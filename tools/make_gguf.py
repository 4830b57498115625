#!/usr/bin/env python3
"""Write a GGUF model file with random weights, for tests, benchmarks and the demo.

The file describes a "qwen2" chat model with a byte-level BPE vocabulary (the 256
byte tokens, a few merges and the ChatML control tokens), so llama-server loads it
and answers completions. Its weights are random, so what it generates is noise.

Sizes:
  tiny        a few hundred kilobytes; loads in well under a second
  0.6b-shape  the layer shapes of a ~0.6B-parameter chat model (Q8_0 matrices),
              so prompt processing costs real time

With --chat-template the file also carries a chat template of its own (turns marked
"<|turn|>ROLE" and "<|end|>", unlike ChatML), as general chat models do, so that
llama-server renders chat messages through it.

The output is fully determined by the size, the seed and the template flag.
"""

import argparse
import os
import struct
import sys

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# Metadata value types.
T_UINT32 = 4
T_INT32 = 5
T_FLOAT32 = 6
T_BOOL = 7
T_STRING = 8
T_ARRAY = 9

# Tensor types.
GGML_F32 = 0
GGML_Q8_0 = 8

TOKEN_NORMAL = 1
TOKEN_CONTROL = 3

SIZES = {
    "tiny": dict(n_embd=64, n_head=4, n_head_kv=2, n_ff=128, n_layer=2, quant=False),
    "0.6b-shape": dict(n_embd=1024, n_head=16, n_head_kv=8, n_ff=3072, n_layer=28, quant=True),
}

CONTROL_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

# A Jinja chat template that is not ChatML: each message is "<|turn|>ROLE", a line
# break, its content and "<|end|>"; the generation prompt opens an assistant turn.
CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{{- '<|turn|>' + message['role'] + '\\n' + message['content'] + '<|end|>\\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|turn|>assistant\\n' -}}{%- endif -%}"
)


def byte_to_unicode():
    """GPT-2's reversible mapping of bytes to printable characters."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def vocabulary():
    mapping = byte_to_unicode()
    tokens = [mapping[b] for b in range(256)]
    # A handful of merges over common English pairs; each merged piece is a token too.
    pairs = [("Ġ", "t"), ("h", "e"), ("i", "n"), ("Ġ", "a"), ("e", "r"), ("o", "n"), ("Ġt", "he"), ("r", "e")]
    merges = []
    for left, right in pairs:
        merges.append(f"{left} {right}")
        tokens.append(left + right)
    types = [TOKEN_NORMAL] * len(tokens)
    for t in CONTROL_TOKENS:
        tokens.append(t)
        types.append(TOKEN_CONTROL)
    return tokens, types, merges


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []  # (name, dims, type, bytes)

    @staticmethod
    def _str(s):
        b = s.encode("utf-8")
        return struct.pack("<Q", len(b)) + b

    def add(self, key, vtype, value):
        out = self._str(key) + struct.pack("<I", vtype)
        if vtype == T_STRING:
            out += self._str(value)
        elif vtype == T_UINT32:
            out += struct.pack("<I", value)
        elif vtype == T_INT32:
            out += struct.pack("<i", value)
        elif vtype == T_FLOAT32:
            out += struct.pack("<f", value)
        elif vtype == T_BOOL:
            out += struct.pack("<?", value)
        else:
            raise ValueError(vtype)
        self.kv.append(out)

    def add_array(self, key, etype, values):
        out = self._str(key) + struct.pack("<IIQ", T_ARRAY, etype, len(values))
        if etype == T_STRING:
            out += b"".join(self._str(v) for v in values)
        elif etype == T_INT32:
            out += np.asarray(values, dtype="<i4").tobytes()
        else:
            raise ValueError(etype)
        self.kv.append(out)

    def tensor(self, name, dims, ttype, data):
        self.tensors.append((name, dims, ttype, data))

    def write(self, path):
        header = GGUF_MAGIC + struct.pack("<IQQ", GGUF_VERSION, len(self.tensors), len(self.kv))
        body = b"".join(self.kv)
        infos = []
        offset = 0
        for name, dims, ttype, data in self.tensors:
            info = self._str(name) + struct.pack("<I", len(dims))
            info += b"".join(struct.pack("<Q", d) for d in dims)
            info += struct.pack("<IQ", ttype, offset)
            infos.append(info)
            offset += len(data)
            offset += (-offset) % ALIGNMENT
        meta = header + body + b"".join(infos)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(meta)
            f.write(b"\0" * ((-len(meta)) % ALIGNMENT))
            for _, _, _, data in self.tensors:
                f.write(data)
                f.write(b"\0" * ((-len(data)) % ALIGNMENT))
        os.replace(tmp, path)


def f32(rng, shape, scale):
    return (rng.standard_normal(int(np.prod(shape)), dtype=np.float32) * scale).astype("<f4").tobytes()


def q8_0(rng, n, scale):
    """n random values in Q8_0 blocks: an f16 scale then 32 signed bytes."""
    blocks = n // 32
    d = np.full((blocks, 1), scale / 127.0, dtype="<f2").view(np.uint8)
    q = rng.integers(-127, 128, size=(blocks, 32), dtype=np.int8).view(np.uint8)
    return np.concatenate([d, q], axis=1).tobytes()


def build(size, seed, path, chat_template=False):
    cfg = SIZES[size]
    rng = np.random.default_rng(seed)
    tokens, types, merges = vocabulary()
    n_vocab = len(tokens)
    e, ff, layers = cfg["n_embd"], cfg["n_ff"], cfg["n_layer"]
    kv_dim = e // cfg["n_head"] * cfg["n_head_kv"]

    w = Writer()
    w.add("general.architecture", T_STRING, "qwen2")
    w.add("general.name", T_STRING, f"kestrova-test-{size}")
    w.add("general.alignment", T_UINT32, ALIGNMENT)
    w.add("qwen2.context_length", T_UINT32, 4096)
    w.add("qwen2.embedding_length", T_UINT32, e)
    w.add("qwen2.block_count", T_UINT32, layers)
    w.add("qwen2.feed_forward_length", T_UINT32, ff)
    w.add("qwen2.attention.head_count", T_UINT32, cfg["n_head"])
    w.add("qwen2.attention.head_count_kv", T_UINT32, cfg["n_head_kv"])
    w.add("qwen2.rope.freq_base", T_FLOAT32, 1000000.0)
    w.add("qwen2.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-6)
    w.add("tokenizer.ggml.model", T_STRING, "gpt2")
    w.add("tokenizer.ggml.pre", T_STRING, "qwen2")
    w.add_array("tokenizer.ggml.tokens", T_STRING, tokens)
    w.add_array("tokenizer.ggml.token_type", T_INT32, types)
    w.add_array("tokenizer.ggml.merges", T_STRING, merges)
    w.add("tokenizer.ggml.bos_token_id", T_UINT32, tokens.index("<|endoftext|>"))
    w.add("tokenizer.ggml.eos_token_id", T_UINT32, tokens.index("<|im_end|>"))
    w.add("tokenizer.ggml.padding_token_id", T_UINT32, tokens.index("<|endoftext|>"))
    w.add("tokenizer.ggml.add_bos_token", T_BOOL, False)
    if chat_template:
        w.add("tokenizer.chat_template", T_STRING, CHAT_TEMPLATE)

    def matrix(name, cols, rows):
        # ggml lists the innermost dimension first: [inputs, outputs].
        if cfg["quant"]:
            w.tensor(name, [cols, rows], GGML_Q8_0, q8_0(rng, cols * rows, 0.05))
        else:
            w.tensor(name, [cols, rows], GGML_F32, f32(rng, (rows, cols), 0.05))

    def vector(name, n, value=None):
        data = np.full(n, value, dtype="<f4").tobytes() if value is not None else f32(rng, (n,), 0.02)
        w.tensor(name, [n], GGML_F32, data)

    w.tensor("token_embd.weight", [e, n_vocab], GGML_F32, f32(rng, (n_vocab, e), 0.05))
    vector("output_norm.weight", e, 1.0)
    w.tensor("output.weight", [e, n_vocab], GGML_F32, f32(rng, (n_vocab, e), 0.05))
    for i in range(layers):
        p = f"blk.{i}."
        vector(p + "attn_norm.weight", e, 1.0)
        matrix(p + "attn_q.weight", e, e)
        vector(p + "attn_q.bias", e)
        matrix(p + "attn_k.weight", e, kv_dim)
        vector(p + "attn_k.bias", kv_dim)
        matrix(p + "attn_v.weight", e, kv_dim)
        vector(p + "attn_v.bias", kv_dim)
        matrix(p + "attn_output.weight", e, e)
        vector(p + "ffn_norm.weight", e, 1.0)
        matrix(p + "ffn_gate.weight", e, ff)
        matrix(p + "ffn_up.weight", e, ff)
        matrix(p + "ffn_down.weight", ff, e)
    w.write(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("size", choices=sorted(SIZES))
    ap.add_argument("output")
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--chat-template", action="store_true", help="write a chat template of its own")
    args = ap.parse_args()
    build(args.size, args.seed, args.output, args.chat_template)
    return 0


if __name__ == "__main__":
    sys.exit(main())
