#!/usr/bin/python3
"""Writes a small stand-in for the SenseVoice model: the same inputs, outputs and metadata, answering constant
logits cut to exactly T + 4 frames, so that greedy decoding gives a fixed token pattern.

usage: make_fake_sense_voice.py FOLDER [broken|plain]
  FOLDER gets model.int8.onnx and tokens.txt.
  broken: random bytes instead of the network; plain: a valid network without the model's metadata.

Frames 0..3 carry the four prompt tokens (language, emotion, event, normalisation). From frame 4 on the pattern
repeats every 8 frames: 你 at 0, 好 at 2, 。 at 4, blanks elsewhere, so each 0.48 s of audio reads "你好。".
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TOKENS = ["<blank>", "<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "你", "好", "。"]
PATTERN = [5, 0, 6, 0, 7, 0, 0, 0]
MAX_FRAMES = 1000  # beyond a 20 s window (about 334 frames)
FEATURES = 560


def network(with_metadata):
    vocab = len(TOKENS)
    frames = [1, 2, 3, 4] + [PATTERN[i % len(PATTERN)] for i in range(MAX_FRAMES - 4)]
    logits = np.full((1, MAX_FRAMES, vocab), -10.0, dtype=np.float32)
    for frame, token in enumerate(frames):
        logits[0, frame, token] = 10.0
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "one"], ["frames"], axis=0),
        helper.make_node("Add", ["frames", "four"], ["out_frames"]),
        helper.make_node("Slice", ["table", "zero", "out_frames", "one"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "fake_sense_voice",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURES]),
            helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T4", vocab])],
        initializer=[
            numpy_helper.from_array(logits, "table"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
            numpy_helper.from_array(np.array([4], dtype=np.int64), "four"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    if with_metadata:
        metadata = {
            "vocab_size": str(vocab),
            "blank_id": "0",
            "lfr_window_size": "7",
            "lfr_window_shift": "6",
            "normalize_samples": "0",
            "with_itn": "14",
            "without_itn": "15",
            "lang_auto": "0",
            "lang_zh": "3",
            "lang_en": "4",
            "lang_yue": "7",
            "lang_ja": "11",
            "lang_ko": "12",
            "neg_mean": ",".join(["0"] * FEATURES),
            "inv_stddev": ",".join(["1"] * FEATURES),
        }
        for key, value in metadata.items():
            entry = model.metadata_props.add()
            entry.key = key
            entry.value = value
    onnx.checker.check_model(model)
    return model.SerializeToString()


def main():
    folder = sys.argv[1]
    kind = sys.argv[2] if len(sys.argv) > 2 else "good"
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as out:
        for number, token in enumerate(TOKENS):
            out.write(f"{token} {number}\n")
    if kind == "broken":
        body = np.random.default_rng(7).integers(0, 256, 35000, dtype=np.uint8).tobytes()
    else:
        body = network(kind != "plain")
    with open(os.path.join(folder, "model.int8.onnx"), "wb") as out:
        out.write(body)


if __name__ == "__main__":
    main()
