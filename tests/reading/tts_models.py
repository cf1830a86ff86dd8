"""Builds small VITS-shaped voice folders for the read-aloud tests.

The graph takes the inputs the speech library feeds a VITS model and answers a fixed waveform, so what comes out
of synthesis is known sample by sample. Run with Debian's python3 (python3-onnx, python3-numpy).

usage: tts_models.py DIR MODEL_FILE KIND TEXT [options]
  KIND characters: tokens.txt holds one line per character of TEXT (the "characters" front end)
  KIND lexicon:    no front end key; lexicon.txt spells each character of TEXT with two phone tokens
options:
  --wav FILE           answer the samples of this 16-bit mono WAV recording, at its rate
  --no-sample-rate     leave the sample_rate metadata out
  --no-lexicon         for KIND lexicon: write no lexicon.txt
  --no-eos             for KIND lexicon: leave the "eos" token out (the library then ends its process mid-synthesis)
  --rate N             sample rate of the generated tone (default 22050)
"""
import argparse
import math
import os
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper


def waveform(args):
    if args.wav:
        with wave.open(args.wav, "rb") as recording:
            assert recording.getsampwidth() == 2 and recording.getnchannels() == 1
            rate = recording.getframerate()
            frames = np.frombuffer(recording.readframes(recording.getnframes()), dtype="<i2")
        return rate, frames.astype(np.float32) / 32768.0
    rate = args.rate
    count = rate // 5
    tone = [0.4 * math.sin(2 * math.pi * 440 * i / rate) + 0.05 for i in range(count)]
    return rate, np.array(tone, dtype=np.float32)


def build(args):
    os.makedirs(args.dir, exist_ok=True)
    rate, samples = waveform(args)
    inputs = [
        helper.make_tensor_value_info("x", TensorProto.INT64, [1, "N"]),
        helper.make_tensor_value_info("x_length", TensorProto.INT64, [1]),
        helper.make_tensor_value_info("noise_scale", TensorProto.FLOAT, [1]),
        helper.make_tensor_value_info("length_scale", TensorProto.FLOAT, [1]),
        helper.make_tensor_value_info("noise_scale_w", TensorProto.FLOAT, [1]),
        helper.make_tensor_value_info("sid", TensorProto.INT64, [1]),
    ]
    output = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, len(samples)])
    constant = helper.make_tensor("samples", TensorProto.FLOAT, [1, 1, len(samples)], samples.tolist())
    node = helper.make_node("Constant", [], ["y"], value=constant)
    graph = helper.make_graph([node], "voice", inputs, [output])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    metadata = {"add_blank": "0", "n_speakers": "1", "language": "Chinese", "comment": "quillstrand test voice"}
    if not args.no_sample_rate:
        metadata["sample_rate"] = str(rate)
    if args.kind == "characters":
        metadata["frontend"] = "characters"
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(args.dir, args.model_file))

    characters = sorted(set(args.text) - {" "})
    with open(os.path.join(args.dir, "tokens.txt"), "w", encoding="utf-8") as tokens:
        if args.kind == "characters":
            tokens.write("_ 0\n")
            for index, character in enumerate(characters, start=1):
                tokens.write(f"{character} {index}\n")
        else:
            # The Chinese lexicon front end looks up "sil" and "eos" for every sentence.
            phones = ["sil"] + ([] if args.no_eos else ["eos"]) + [f"p{i}" for i in range(2 * len(characters))]
            for index, phone in enumerate(phones):
                tokens.write(f"{phone} {index}\n")
    if args.kind == "lexicon" and not args.no_lexicon:
        with open(os.path.join(args.dir, "lexicon.txt"), "w", encoding="utf-8") as lexicon:
            for index, character in enumerate(characters):
                lexicon.write(f"{character} p{2 * index} p{2 * index + 1}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("model_file")
    parser.add_argument("kind", choices=["characters", "lexicon"])
    parser.add_argument("text")
    parser.add_argument("--wav")
    parser.add_argument("--no-sample-rate", action="store_true")
    parser.add_argument("--no-lexicon", action="store_true")
    parser.add_argument("--no-eos", action="store_true")
    parser.add_argument("--rate", type=int, default=22050)
    build(parser.parse_args())


if __name__ == "__main__":
    main()
