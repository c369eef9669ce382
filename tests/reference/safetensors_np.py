"""Numpy-only safetensors reader and writer, single files and sharded folders.

bfloat16 has no numpy dtype: it travels as its raw uint16 bits inside `Bf16`, and
`bf16_from_f32` / `bf16_to_f32` convert (round to nearest, ties to even, as MLX casts).
"""
import json
import os
import struct

import numpy as np

_NUMPY_TO_ST = {
    np.dtype(np.float64): "F64",
    np.dtype(np.float32): "F32",
    np.dtype(np.float16): "F16",
    np.dtype(np.int64): "I64",
    np.dtype(np.int32): "I32",
    np.dtype(np.int16): "I16",
    np.dtype(np.int8): "I8",
    np.dtype(np.uint64): "U64",
    np.dtype(np.uint32): "U32",
    np.dtype(np.uint16): "U16",
    np.dtype(np.uint8): "U8",
    np.dtype(np.bool_): "BOOL",
}
_ST_TO_NUMPY = {v: k for k, v in _NUMPY_TO_ST.items()}
_ST_TO_NUMPY["BF16"] = np.dtype(np.uint16)

INDEX_NAME = "model.safetensors.index.json"


class Bf16:
    """A bfloat16 tensor held as its uint16 bit patterns."""

    def __init__(self, bits):
        bits = np.asarray(bits)
        if bits.dtype != np.uint16:
            raise TypeError("Bf16 takes uint16 bit patterns")
        self.bits = bits

    @property
    def shape(self):
        return self.bits.shape

    @property
    def nbytes(self):
        return self.bits.nbytes

    def to_f32(self):
        return bf16_to_f32(self.bits)


def bf16_from_f32(x):
    """float32 values -> bfloat16 bits (uint16), round to nearest even; NaN stays NaN."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    out = rounded.astype(np.uint16)
    nan = np.isnan(np.asarray(x, dtype=np.float32))
    out[nan] = ((u[nan] >> 16) | 0x40).astype(np.uint16)
    return out


def bf16_to_f32(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def round_to(x, dtype):
    """Values of x rounded to dtype ("float32", "float16", "bfloat16", "float64"), returned as float32/64."""
    if dtype == "bfloat16":
        return bf16_to_f32(bf16_from_f32(x))
    if dtype == "float16":
        return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)
    if dtype == "float32":
        return np.asarray(x, dtype=np.float32)
    if dtype == "float64":
        return np.asarray(x, dtype=np.float64)
    raise ValueError("unknown dtype " + dtype)


def store_as(x, dtype):
    """A float array as the tensor to store for dtype: Bf16 for bfloat16, else a numpy array."""
    if dtype == "bfloat16":
        return Bf16(bf16_from_f32(x))
    return np.asarray(x, dtype=np.dtype(dtype))


def as_float(t):
    """A stored tensor (numpy array or Bf16) as float64 values."""
    if isinstance(t, Bf16):
        return t.to_f32().astype(np.float64)
    return np.asarray(t).astype(np.float64)


def _entry(t):
    if isinstance(t, Bf16):
        return "BF16", np.asarray(t.bits, order="C")
    a = np.asarray(t, order="C")
    if a.dtype not in _NUMPY_TO_ST:
        raise TypeError("no safetensors dtype for " + str(a.dtype))
    return _NUMPY_TO_ST[a.dtype], a.astype(a.dtype.newbyteorder("<"), copy=False)


def save_file(tensors, path, metadata=None, align=False):
    """Write {name: array or Bf16} in insertion order. align=False writes like MLX's
    writer (no header padding, so data may be unaligned); align=True pads the header to 8 bytes."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = dict(metadata)
    arrays = []
    offset = 0
    for name, t in tensors.items():
        dtype, a = _entry(t)
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + a.nbytes]}
        arrays.append(a)
        offset += a.nbytes
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    if align:
        text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for a in arrays:
            np.ascontiguousarray(a).reshape(-1).tofile(f)


def load_file(path, bf16="bf16"):
    """Read one file -> {name: array}. bf16="bf16" gives Bf16 objects, "float32" converts them."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8:
        raise ValueError(path + ": shorter than the header length field")
    (n,) = struct.unpack("<Q", data[:8])
    if 8 + n > len(data):
        raise ValueError(path + ": header runs past the end of the file")
    header = json.loads(data[8 : 8 + n].decode("utf-8"))
    body = memoryview(data)[8 + n :]
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        if end > len(body) or begin > end:
            raise ValueError("%s: tensor %s lies outside the file" % (path, name))
        dt = _ST_TO_NUMPY[info["dtype"]].newbyteorder("<")
        a = np.frombuffer(body[begin:end], dtype=dt).reshape(info["shape"]).astype(dt.newbyteorder("="))
        if info["dtype"] == "BF16":
            out[name] = Bf16(a) if bf16 == "bf16" else bf16_to_f32(a)
        else:
            out[name] = a
    return out


def read_metadata(path):
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        return json.loads(f.read(n).decode("utf-8")).get("__metadata__", {})


def save_folder(tensors, folder, shards=1, metadata=None, align=False, write_index=None):
    """Write tensors into folder as "model.safetensors" (shards=1) or as
    "model-0000i-of-0000N.safetensors" files, each a contiguous run of names, with the index mlx-lm writes.
    write_index defaults to True for several shards. Returns the written file names."""
    os.makedirs(folder, exist_ok=True)
    names = list(tensors)
    if shards < 1 or shards > max(1, len(names)):
        raise ValueError("shard count out of range")
    if metadata is None:
        metadata = {"format": "mlx"}
    total = sum(_entry(tensors[n])[1].nbytes for n in names)
    # contiguous runs of names, as many per shard as the count allows
    groups = [list(g) for g in np.array_split(np.array(names, dtype=object), shards)]
    count = len(groups)
    files = []
    weight_map = {}
    for i, g in enumerate(groups):
        fname = "model.safetensors" if count == 1 else "model-%05d-of-%05d.safetensors" % (i + 1, count)
        save_file({n: tensors[n] for n in g}, os.path.join(folder, fname), metadata, align)
        files.append(fname)
        for n in g:
            weight_map[n] = fname
    if write_index is None:
        write_index = count > 1
    if write_index:
        index = {"metadata": {"total_size": total}, "weight_map": dict(sorted(weight_map.items()))}
        with open(os.path.join(folder, INDEX_NAME), "w") as f:
            json.dump(index, f, indent=2)
    return files


def load_folder(folder, bf16="bf16"):
    """All tensors of a folder: the shards the index names, or every *.safetensors file
    in sorted order (a name in two files takes the later file's tensor)."""
    index_path = os.path.join(folder, INDEX_NAME)
    if os.path.exists(index_path):
        with open(index_path) as f:
            weight_map = json.load(f)["weight_map"]
        files = sorted(set(weight_map.values()))
    else:
        files = sorted(p for p in os.listdir(folder) if p.endswith(".safetensors"))
    if not files:
        raise FileNotFoundError("no safetensors files in " + folder)
    out = {}
    for fname in files:
        out.update(load_file(os.path.join(folder, fname), bf16))
    return out


def self_check():
    """Round trips of every dtype, single and sharded; returns a list of failures."""
    import tempfile

    failures = []
    rng = np.random.default_rng(1)
    x = rng.standard_normal((3, 5)).astype(np.float32)
    tensors = {
        "a.f32": x,
        "a.f16": x.astype(np.float16),
        "a.bf16": Bf16(bf16_from_f32(x)),
        "b.u32": rng.integers(0, 2**32, size=(2, 4), dtype=np.uint32),
        "b.i32": np.array([-1, 2, -3], dtype=np.int32),
        "c.scalar": np.array(2.5, dtype=np.float32),
        "c.empty": np.zeros((0, 4), dtype=np.float32),
    }
    with tempfile.TemporaryDirectory() as d:
        for align in (False, True):
            path = os.path.join(d, "one.safetensors")
            save_file(tensors, path, {"format": "mlx"}, align)
            back = load_file(path)
            for n, t in tensors.items():
                a = t.bits if isinstance(t, Bf16) else t
                b = back[n].bits if isinstance(back[n], Bf16) else back[n]
                if a.dtype != b.dtype or not np.array_equal(a, b):
                    failures.append("round trip %s align=%s" % (n, align))
            if read_metadata(path) != {"format": "mlx"}:
                failures.append("metadata")
        sharded = os.path.join(d, "sharded")
        files = save_folder(tensors, sharded, shards=3)
        if files != ["model-%05d-of-00003.safetensors" % i for i in (1, 2, 3)]:
            failures.append("shard names " + str(files))
        with open(os.path.join(sharded, INDEX_NAME)) as f:
            if set(json.load(f)["weight_map"]) != set(tensors):
                failures.append("index names every tensor")
        if set(load_folder(sharded)) != set(tensors):
            failures.append("sharded load")
    # bfloat16 rounding: ties to even, and the float32 values it must hit exactly
    v = np.array([1.0, 1.00390625, 1.01171875, -2.0], dtype=np.float32)
    if bf16_to_f32(bf16_from_f32(v)).tolist() != [1.0, 1.0, 1.015625, -2.0]:
        failures.append("bf16 rounding")
    return failures

