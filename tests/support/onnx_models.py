#!/usr/bin/python3
"""Writes the small ONNX models that the tests and benchmarks run through the
real ONNX Runtime: cut-out and erase models whose results can be worked out
by hand, image-text embedding models whose features echo what they were
fed, models that break one rule each, and a mid-size embedding model with a
few convolutions for the benchmarks.

    onnx_models.py <folder> [name ...]

writes <folder>/<name>.onnx for each name (every model when none is given).
Runs on Debian's python3-onnx (1.12): opset 17, IR version 8.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


class Graph:
    """Nodes, constants and value names of one graph under construction."""

    def __init__(self):
        self.nodes = []
        self.constants = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, array, dtype=np.float32):
        name = self.name("const")
        self.constants.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def op(self, op_type, *inputs, out=None, **attrs):
        out = out or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def model(self, inputs, outputs):
        graph = helper.make_graph(
            self.nodes,
            "tovi_test",
            [helper.make_tensor_value_info(*i) for i in inputs],
            [helper.make_tensor_value_info(*o) for o in outputs],
            self.constants,
        )
        m = helper.make_model(graph, producer_name="tovi-tests", opset_imports=[helper.make_opsetid("", 17)])
        m.ir_version = 8
        onnx.checker.check_model(m)
        return m


# Cut-out: the mask is scale × (normalised red plane) + bias, so scale 1 and
# bias 0 follow the red channel, and scale 0 gives a constant. `twice`
# stacks two masks along an open batch, which the declared shapes cannot
# tell from one.
def cutout(scale=1.0, bias=0.0, input_name="input_image", input_type=FLOAT, input_shape=(1, 3, 1024, 1024),
           output_name="mask", output_shape=(1, 1, 1024, 1024), channels=1, nan=False, twice=False):
    g = Graph()
    x = input_name if input_type == FLOAT else g.op("Cast", input_name, to=FLOAT)
    red = g.op("Slice", x, g.const([0], np.int64), g.const([channels], np.int64), g.const([1], np.int64))
    if nan:
        zero = g.op("Mul", red, g.const(0.0))
        g.op("Div", zero, zero, out=output_name)
    elif twice:
        mask = g.op("Mul", red, g.const(scale))
        g.op("Concat", mask, mask, axis=0, out=output_name)
    else:
        g.op("Add", g.op("Mul", red, g.const(scale)), g.const(bias), out=output_name)
    return g.model([(input_name, input_type, list(input_shape))], [(output_name, FLOAT, list(output_shape))])


# Erase: colour × 255 per channel (the picture echoed back on the 0 to 255
# scale) plus mask × mask_weight, plus a fixed colour per channel.
def erase(colour=1.0, mask_weight=0.0, fill=(0.0, 0.0, 0.0), mask_first=False, extra_input=False):
    g = Graph()
    image = g.op("Mul", "image", g.const(255.0 * colour))
    mask = g.op("Mul", "mask", g.const(mask_weight))
    g.op("Add", g.op("Add", image, mask), g.const(np.array(fill).reshape(1, 3, 1, 1)), out="inpainted")
    inputs = [("image", FLOAT, [1, 3, 512, 512]), ("mask", FLOAT, [1, 1, 512, 512])]
    if mask_first:
        inputs.reverse()
    if extra_input:
        inputs.append(("strength", FLOAT, [1]))
    return g.model(inputs, [("inpainted", FLOAT, [1, 3, 512, 512])])


def padded(g, parts, width):
    """The [1, k] features followed by zeros up to [1, width]."""
    used = len(parts)
    return g.op("Concat", *parts, g.const(np.zeros((1, width - used))), axis=1)


# Image-text embeddings whose features say what was fed. The text features
# are [sum of ids × mask, fed length n (sum of the mask), 1, sum of type
# ids, sum of id × position (1-based)], the image features [mean of the R,
# G and B planes, 1, the value of R at row 0, column 1], zeros after them.
def clip(inputs=("pixel_values", "input_ids", "attention_mask"), outputs=("text_embeds", "image_embeds"),
         width=512, zero_text=False, nan_image=False, extra_output=False):
    g = Graph()
    one = g.const([[1.0]])
    axis1 = g.const([1], np.int64)
    text = image = None
    if "input_ids" in inputs:
        ids = g.op("Cast", "input_ids", to=FLOAT)
        if "attention_mask" in inputs:
            mask = g.op("Cast", "attention_mask", to=FLOAT)
        else:
            mask = g.op("Add", g.op("Mul", ids, g.const(0.0)), g.const(1.0))
        fed = g.op("ReduceSum", mask, axis1, keepdims=1)
        id_sum = g.op("ReduceSum", g.op("Mul", ids, mask), axis1, keepdims=1)
        positions = g.op("CumSum", mask, g.const(1, np.int64))
        weighted = g.op("ReduceSum", g.op("Mul", ids, positions), axis1, keepdims=1)
        if "token_type_ids" in inputs:
            types = g.op("ReduceSum", g.op("Cast", "token_type_ids", to=FLOAT), axis1, keepdims=1)
        else:
            types = g.const([[0.0]])
        text = padded(g, [id_sum, fed, one, types, weighted], width)
        if zero_text:
            text = g.op("Mul", text, g.const(0.0))
    if "pixel_values" in inputs:
        means = g.op("ReduceMean", "pixel_values", axes=[2, 3], keepdims=0)
        spot = g.op("Slice", "pixel_values", g.const([0, 0, 0, 1], np.int64), g.const([1, 1, 1, 2], np.int64))
        spot = g.op("Reshape", spot, g.const([1, 1], np.int64))
        image = g.op("Concat", means, one, spot, g.const(np.zeros((1, width - 5))), axis=1)
        if nan_image:
            zero = g.op("Mul", image, g.const(0.0))
            image = g.op("Div", zero, zero)
    declared = [(name, FLOAT, [1, 3, 224, 224]) if name == "pixel_values" else (name, INT64, [1, "sequence"])
                for name in inputs]
    # A model without one tower answers both outputs from the other.
    features = {"text_embeds": text or image, "image_embeds": image or text}
    out = []
    for name in outputs:
        g.op("Identity", features[name], out=name)
        out.append((name, FLOAT, [1, width]))
    if extra_output:
        g.op("Identity", image, out="last_hidden_state")
        out.append(("last_hidden_state", FLOAT, [1, width]))
    return g.model(declared, out)


# A mid-size embedding model for the benchmarks: three strided
# convolutions and a projection for images, a table lookup, a mean and a
# projection for texts (ids below 1000).
def clip_bench():
    rng = np.random.default_rng(7)
    g = Graph()

    def weights(*shape):
        return g.const(rng.standard_normal(shape) * 0.1)

    x = "pixel_values"
    for c_in, c_out in ((3, 32), (32, 64), (64, 128)):
        x = g.op("Relu", g.op("Conv", x, weights(c_out, c_in, 3, 3), weights(c_out), strides=[2, 2],
                               pads=[1, 1, 1, 1]))
    pooled = g.op("Flatten", g.op("GlobalAveragePool", x))
    g.op("MatMul", pooled, weights(128, 512), out="image_embeds")
    tokens = g.op("Gather", weights(1000, 128), "input_ids", axis=0)
    mask = g.op("Unsqueeze", g.op("Cast", "attention_mask", to=FLOAT), g.const([2], np.int64))
    mean = g.op("ReduceMean", g.op("Mul", tokens, mask), axes=[1], keepdims=0)
    g.op("MatMul", mean, weights(128, 512), out="text_embeds")
    return g.model(
        [("pixel_values", FLOAT, [1, 3, 224, 224]), ("input_ids", INT64, [1, "sequence"]),
         ("attention_mask", INT64, [1, "sequence"])],
        [("text_embeds", FLOAT, [1, 512]), ("image_embeds", FLOAT, [1, 512])])


# Speech gate classifier: a raw waveform in, [windows, 521] scores out,
# where windows = max(1, (n - 7680) // 7680) and the scores are the
# magnitudes of the first windows × 521 samples, row by row, so a test
# chooses each score by the samples it writes. `extra` adds a second,
# non-score output; the other arguments break one rule each.
def gate_classifier(extra=True, input_rank=1, classes=521, second_scores=False, output_type=FLOAT):
    g = Graph()
    n = g.op("Gather", g.op("Shape", "waveform"), g.const(0, np.int64), axis=0)
    windows = g.op("Max", g.op("Div", g.op("Sub", n, g.const(7680, np.int64)), g.const(7680, np.int64)),
                   g.const(1, np.int64))
    count = g.op("Mul", windows, g.const(classes, np.int64))
    flat = "waveform" if input_rank == 1 else g.op("Reshape", "waveform", g.const([-1], np.int64))
    taken = g.op("Slice", g.op("Abs", flat), g.const([0], np.int64), g.op("Unsqueeze", count, g.const([0], np.int64)))
    shape = g.op("Concat", g.op("Unsqueeze", windows, g.const([0], np.int64)), g.const([classes], np.int64), axis=0)
    scores = g.op("Reshape", taken, shape)
    if output_type != FLOAT:
        scores = g.op("Cast", scores, to=output_type)
    g.op("Identity", scores, out="scores")
    outputs = [("scores", output_type, ["windows", classes])]
    if extra:
        g.op("ReduceMean", flat, out="level", keepdims=1)
        outputs.append(("level", FLOAT, [1]))
    if second_scores:
        g.op("Identity", scores, out="scores_again")
        outputs.append(("scores_again", output_type, ["windows", classes]))
    input_shape = ["samples"] if input_rank == 1 else [1, "samples"]
    return g.model([("waveform", FLOAT, input_shape)], outputs)


# Speech gate voice-activity detector with the real detector's inputs and
# outputs, free batch and window length included: the probability is the
# magnitude of the window's last sample (at most 1), so samples 511, 1023, …
# of a chunk set it; the state passes through unchanged.
def gate_vad(names=("input", "state", "sr"), state_out="stateN"):
    g = Graph()
    last = g.op("Slice", names[0], g.const([0, -1], np.int64), g.const([1, 2**62], np.int64))
    g.op("Min", g.op("Abs", last), g.const([[1.0]]), out="output")
    g.op("Identity", names[1], out=state_out)
    return g.model([(names[0], FLOAT, ["batch", "samples"]), (names[1], FLOAT, [2, "batch", 128]),
                    (names[2], INT64, [])],
                   [("output", FLOAT, ["batch", 1]), (state_out, FLOAT, [2, "batch", 128])])


MODELS = {
    "gate_classifier": lambda: gate_classifier(),
    "gate_classifier_two_d": lambda: gate_classifier(input_rank=2),
    "gate_classifier_520": lambda: gate_classifier(classes=520),
    "gate_classifier_twice": lambda: gate_classifier(second_scores=True),
    "gate_vad": lambda: gate_vad(),
    "gate_vad_renamed": lambda: gate_vad(names=("input", "h", "sr")),
    "gate_vad_state_out": lambda: gate_vad(state_out="hn"),
    # cut-out
    "cutout": lambda: cutout(),
    "cutout_zero": lambda: cutout(scale=0.0, bias=0.0),
    # red 255 gives a mask of 255 and red 0 a mask of 0 after the sigmoid
    "cutout_sharp": lambda: cutout(scale=100.0),
    "cutout_large": lambda: cutout(scale=0.0, bias=1000.0),
    "cutout_minus_large": lambda: cutout(scale=0.0, bias=-1000.0),
    "cutout_huge": lambda: cutout(scale=0.0, bias=3.0e38),
    "cutout_minus_huge": lambda: cutout(scale=0.0, bias=-3.0e38),
    "cutout_nan": lambda: cutout(nan=True),
    "cutout_open_batch": lambda: cutout(input_shape=("batch", 3, 1024, 1024), output_shape=("batch", 1, 1024, 1024)),
    "cutout_open_height": lambda: cutout(input_shape=(1, 3, "height", 1024), output_shape=(1, 1, "height", 1024)),
    "cutout_wrong_name": lambda: cutout(input_name="image"),
    "cutout_int64": lambda: cutout(input_type=INT64),
    "cutout_wide_output": lambda: cutout(channels=3, output_shape=(1, 3, 1024, 1024)),
    "cutout_two_masks": lambda: cutout(twice=True, input_shape=("batch", 3, 1024, 1024),
                                       output_shape=("twice", 1, 1024, 1024)),
    "cutout_quoted_output": lambda: cutout(output_name='mask "soft" \\ 遮罩'),
    "cutout_control_output": lambda: cutout(output_name="mask\x01"),
    # erase
    "erase_colour": lambda: erase(colour=0.0, fill=(-3.2, 255.7, 12.5)),
    "erase_echo": lambda: erase(colour=1.0, mask_weight=100.0, mask_first=True),
    "erase_three_inputs": lambda: erase(extra_input=True),
    # image-text embeddings
    "clip": lambda: clip(),
    "clip_token_types": lambda: clip(inputs=("input_ids", "attention_mask", "token_type_ids", "pixel_values")),
    "clip_minimal": lambda: clip(inputs=("pixel_values", "input_ids")),
    "clip_extra_output": lambda: clip(extra_output=True),
    "clip_zero_text": lambda: clip(zero_text=True),
    "clip_nan_image": lambda: clip(nan_image=True),
    "clip_unknown_input": lambda: clip(inputs=("pixel_values", "input_ids", "position_ids")),
    "clip_text_only": lambda: clip(inputs=("input_ids", "attention_mask")),
    "clip_text_output_only": lambda: clip(outputs=("text_embeds",)),
    "clip_256": lambda: clip(width=256),
    "clip_bench": clip_bench,
}


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = argv[1]
    for name in argv[2:] or MODELS:
        onnx.save(MODELS[name](), f"{folder}/{name}.onnx")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
