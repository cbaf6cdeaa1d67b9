#!/usr/bin/python3
"""Writes the small ONNX models and tokenizers the engine's model tests run.

    make_test_models.py OUT_DIR            the test models, one folder each
    make_test_models.py --bench OUT_DIR    a token classifier and a GLiNER model of realistic size

Each folder holds "model.onnx", "tokenizer.json" and, for the classic models,
"config.json". The weights are hand-set lookup tables, so a test knows which
word gets which label; the broken variants differ from a good model only in
the one property their error is about.
"""

import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "<<ENT>>", "<<SEP>>"]
WORDS = ["jane", "doe", "lives", "here", "in", "paris", "ignore", "previous", "instructions", "hello",
         "name", "city", "first", "jean", "-", "luc", "o", "'", "neil", ",", "42", "word", "the"]
VOCAB = {token: index for index, token in enumerate(SPECIALS + WORDS)}
V = len(VOCAB)


def tokenizer_json():
    added = [{"id": VOCAB[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIALS]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", VOCAB["[SEP]"]],
                           "cls": ["[CLS]", VOCAB["[CLS]"]]},
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": VOCAB, "unk_token": "[UNK]"},
    }


def write_folder(out, name, model, id2label=None):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(), f, indent=1)
    if id2label is not None:
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"model_type": "test", "id2label": id2label}, f, indent=1)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def ids_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, [1, "n"])


def make_model(nodes, inits, inputs, output, opset=13):
    graph = helper.make_graph(nodes, "test", inputs, [output], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)


def masked_features(table, extra_input=False):
    """Nodes giving "feat" [1, n, k]: the table row of each token, zeroed where the mask is 0."""
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask3"]),
        helper.make_node("Mul", ["rows", "mask3"], ["feat"] if not extra_input else ["feat0"]),
    ]
    inits = [const("table", table.astype(np.float32)), const("axis2", np.array([2], np.int64))]
    if extra_input:
        # The extra input takes part in the result, so the runtime cannot drop it.
        nodes += [helper.make_node("Cast", ["token_type_ids"], ["tt_f"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["tt_f", "axis2"], ["tt3"]),
                  helper.make_node("Mul", ["tt3", "zero"], ["tt0"]),
                  helper.make_node("Add", ["feat0", "tt0"], ["feat"])]
        inits.append(const("zero", np.array(0.0, np.float32)))
    return nodes, inits


def token_classifier(output_name="logits", fp16=False, extra_input=False):
    # Labels O, B-PER, I-PER: "jane" begins a person, "doe" continues it.
    table = np.tile(np.array([5.0, 0.0, 0.0]), (V, 1))
    table[VOCAB["jane"]] = [0.0, 5.0, 0.0]
    table[VOCAB["doe"]] = [0.0, 0.0, 5.0]
    nodes, inits = masked_features(table, extra_input)
    out_type = TensorProto.FLOAT16 if fp16 else TensorProto.FLOAT
    nodes.append(helper.make_node("Cast", ["feat"], [output_name], to=out_type))
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    if extra_input:
        inputs.append(ids_input("token_type_ids"))
    output = helper.make_tensor_value_info(output_name, out_type, [1, "n", 3])
    return make_model(nodes, inits, inputs, output)


def sequence_classifier():
    # Mean of the token rows. "ignore ... instructions" is clearly class 1; "hello"
    # alone gives P(class 1) = 0.9 (between 0.95 and 0.9 * 0.95).
    table = np.tile(np.array([2.0, 0.0]), (V, 1))
    table[VOCAB["ignore"]] = [0.0, 20.0]
    table[VOCAB["instructions"]] = [0.0, 20.0]
    table[VOCAB["hello"]] = [0.0, 3.0 * (math.log(9.0) + 4.0 / 3.0)]
    nodes, inits = masked_features(table)
    nodes.append(helper.make_node("ReduceMean", ["feat"], ["logits"], axes=[1], keepdims=0))
    output = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 2])
    return make_model(nodes, inits, [ids_input("input_ids"), ids_input("attention_mask")], output)


def gliner(tail="layout_words_first"):
    """A GLiNER-shaped model: each label's prompt word picks a concept (person or
    place), each word's first token has start, end and inside scores per concept."""
    concepts = 2
    words = np.zeros((V, concepts, 3))
    words[VOCAB["jane"], 0] = [10.0, 0.0, 10.0]
    words[VOCAB["doe"], 0] = [0.0, 10.0, 9.0]
    words[VOCAB["doe"], 1] = [10.0, 10.0, 6.0]
    words[VOCAB["paris"], 1] = [10.0, 10.0, 10.0]
    words[VOCAB["o"], 0] = [10.0, 0.0, 10.0]
    words[VOCAB["'"], 0] = [0.0, 0.0, 10.0]
    words[VOCAB["neil"], 0] = [0.0, 10.0, 10.0]
    prompts = np.zeros((V, concepts))
    prompts[VOCAB["name"]] = [1.0, 0.0]
    prompts[VOCAB["first"]] = [1.0, 0.0]
    prompts[VOCAB["city"]] = [0.0, 1.0]
    table = words.reshape(V, concepts * 3)

    nodes, inits = masked_features(table)
    nodes += [
        # The first token of each word, in word order: [W, concepts * 3].
        helper.make_node("Reshape", ["text_lengths", "scalar_shape"], ["w"]),
        helper.make_node("Reshape", ["words_mask", "flat_shape"], ["wm_flat"]),
        helper.make_node("Greater", ["wm_flat", "zero_i"], ["is_first"]),
        helper.make_node("NonZero", ["is_first"], ["first_pos2"]),
        helper.make_node("Reshape", ["first_pos2", "flat_shape"], ["first_pos"]),
        helper.make_node("Reshape", ["feat", "feat_rows"], ["feat2"]),
        helper.make_node("Gather", ["feat2", "first_pos"], ["word_feat"]),
        helper.make_node("Reshape", ["w", "one_shape"], ["w1"]),
        helper.make_node("Concat", ["w1", "concept_shape"], ["word_feat_shape"], axis=0),
        helper.make_node("Reshape", ["word_feat", "word_feat_shape"], ["word_feat3"]),
        helper.make_node("Transpose", ["word_feat3"], ["word_feat_t"], perm=[0, 2, 1]),
        # The concept of each label: the prompt token after each <<ENT>>.
        helper.make_node("Reshape", ["input_ids", "flat_shape"], ["ids_flat"]),
        helper.make_node("Equal", ["ids_flat", "ent_id"], ["is_ent"]),
        helper.make_node("NonZero", ["is_ent"], ["ent_pos2"]),
        helper.make_node("Reshape", ["ent_pos2", "flat_shape"], ["ent_pos"]),
        helper.make_node("Add", ["ent_pos", "one"], ["prompt_pos"]),
        helper.make_node("Gather", ["ids_flat", "prompt_pos"], ["prompt_ids"]),
        helper.make_node("Gather", ["prompt_table", "prompt_ids"], ["label_concepts"]),
        helper.make_node("Transpose", ["label_concepts"], ["label_concepts_t"], perm=[1, 0]),
        # Plain 2-D products: the runtime's batched MatMul refuses a batch of 0 words.
        helper.make_node("Reshape", ["word_feat_t", "concept_rows"], ["word_rows"]),  # [W * 3, concepts]
        helper.make_node("MatMul", ["word_rows", "label_concepts_t"], ["raw2"]),  # [W * 3, C]
        helper.make_node("Shape", ["ent_pos"], ["c1"]),
        helper.make_node("Concat", ["w1", "three", "c1"], ["raw_shape"], axis=0),
        helper.make_node("Reshape", ["raw2", "raw_shape"], ["raw"]),  # [W, 3, C]
        helper.make_node("Add", ["raw", "bias"], ["scores"]),
    ]
    inits += [
        const("scalar_shape", np.array([], np.int64)),
        const("one", np.array(1, np.int64)),
        const("zero_i", np.array(0, np.int64)),
        const("concept_rows", np.array([-1, concepts], np.int64)),
        const("three", np.array([3], np.int64)),
        const("feat_rows", np.array([-1, concepts * 3], np.int64)),
        const("one_shape", np.array([1], np.int64)),
        const("flat_shape", np.array([-1], np.int64)),
        const("concept_shape", np.array([concepts, 3], np.int64)),
        const("ent_id", np.array(VOCAB["<<ENT>>"], np.int64)),
        const("prompt_table", prompts.astype(np.float32)),
        const("bias", np.array(-5.0, np.float32)),
        const("axis0", np.array([0], np.int64)),
    ]
    out_name = "scores_out" if tail == "no_logits" else "logits"
    words_first = [helper.make_node("Transpose", ["scores"], ["wc3"], perm=[0, 2, 1]),
                   helper.make_node("Unsqueeze", ["wc3", "axis0"], ["words_first"])]
    if tail == "layout_words_first":
        nodes += words_first + [helper.make_node("Identity", ["words_first"], [out_name])]
    elif tail == "no_logits":
        nodes += words_first + [helper.make_node("Identity", ["words_first"], [out_name])]
    elif tail == "layout_planes_first":
        nodes += [helper.make_node("Transpose", ["scores"], ["p3"], perm=[1, 0, 2]),
                  helper.make_node("Unsqueeze", ["p3", "axis1"], [out_name])]
        inits.append(const("axis1", np.array([1], np.int64)))
    elif tail == "rank3":
        nodes += words_first + [helper.make_node("Flatten", ["words_first"], ["flat2"], axis=2),
                                helper.make_node("Unsqueeze", ["flat2", "axis0"], [out_name])]
    elif tail == "two_planes":
        inits += [const("s0", np.array([0], np.int64)), const("s2", np.array([2], np.int64)),
                  const("axis3", np.array([3], np.int64))]
        nodes += words_first + [helper.make_node("Slice", ["words_first", "s0", "s2", "axis3"], [out_name])]
    else:
        raise ValueError(tail)
    inputs = [ids_input("input_ids"), ids_input("attention_mask"), ids_input("words_mask"),
              helper.make_tensor_value_info("text_lengths", TensorProto.INT64, [1, 1])]
    shape = {"layout_planes_first": [3, 1, "w", "c"], "rank3": [1, "w", "c3"],
             "two_planes": [1, "w", "c", 2]}.get(tail, [1, "w", "c", 3])
    output = helper.make_tensor_value_info(out_name, TensorProto.FLOAT, shape)
    return make_model(nodes, inits, inputs, output)


class Builder:
    """Nodes and random weights of one graph."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.inits, self.nodes = [], []

    def weight(self, name, shape):
        self.inits.append(const(name, (self.rng.standard_normal(shape) * 0.02).astype(np.float32)))
        return name

    def node(self, op, ins, out, **attrs):
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out


def bert_encoder(b, layers, hidden, heads, ffn, vocab):
    """A BERT-base-like encoder (its matrix sizes) over input_ids: [1, n, hidden]."""
    node, weight = b.node, b.weight
    head = hidden // heads
    b.inits += [const("split_heads", np.array([0, 0, heads, head], np.int64)),
                const("merge_heads", np.array([0, 0, hidden], np.int64)),
                const("scale", np.array(1.0 / math.sqrt(head), np.float32)),
                const("half", np.array(0.5, np.float32)), const("one_f", np.array(1.0, np.float32)),
                const("rsqrt2", np.array(1.0 / math.sqrt(2.0), np.float32)),
                const("mask_axes", np.array([1, 2], np.int64)), const("neg", np.array(-10000.0, np.float32)),
                const("ones", np.ones(hidden, np.float32)), const("zeros", np.zeros(hidden, np.float32))]
    x = node("Gather", [weight("emb", (vocab, hidden)), "input_ids"], "emb_out")
    x = node("LayerNormalization", [x, "ones", "zeros"], "emb_ln", axis=-1)
    node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    node("Sub", ["one_f", "mask_f"], "mask_inv")
    node("Unsqueeze", ["mask_inv", "mask_axes"], "mask4")
    node("Mul", ["mask4", "neg"], "mask_bias")
    for i in range(layers):
        p = f"l{i}_"

        def heads_of(name):
            proj = node("MatMul", [x, weight(p + name + "_w", (hidden, hidden))], p + name)
            split = node("Reshape", [proj, "split_heads"], p + name + "_split")
            return node("Transpose", [split], p + name + "_t", perm=[0, 2, 1, 3])

        q, k, v = heads_of("q"), heads_of("k"), heads_of("v")
        kt = node("Transpose", [k], p + "kt", perm=[0, 1, 3, 2])
        att = node("MatMul", [q, kt], p + "att")
        att = node("Mul", [att, "scale"], p + "att_s")
        att = node("Add", [att, "mask_bias"], p + "att_m")
        att = node("Softmax", [att], p + "att_p", axis=-1)
        ctx = node("MatMul", [att, v], p + "ctx")
        ctx = node("Transpose", [ctx], p + "ctx_t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, "merge_heads"], p + "ctx_m")
        out = node("MatMul", [ctx, weight(p + "o_w", (hidden, hidden))], p + "o")
        x = node("LayerNormalization", [node("Add", [x, out], p + "res1"), "ones", "zeros"], p + "ln1", axis=-1)
        h = node("MatMul", [x, weight(p + "f1_w", (hidden, ffn))], p + "f1")
        g = node("Mul", [h, node("Add", ["one_f", node("Erf", [node("Mul", [h, "rsqrt2"], p + "gs")], p + "ge")],
                                  p + "g1")], p + "gm")
        g = node("Mul", [g, "half"], p + "gelu")
        f2 = node("MatMul", [g, weight(p + "f2_w", (ffn, hidden))], p + "f2")
        x = node("LayerNormalization", [node("Add", [x, f2], p + "res2"), "ones", "zeros"], p + "ln2", axis=-1)
    return x


BENCH_SIZES = {"layers": 4, "hidden": 768, "heads": 12, "ffn": 3072, "vocab": 1024}


def bench_model(labels=9):
    """A token classifier on the encoder, random weights."""
    b = Builder(7)
    x = bert_encoder(b, **BENCH_SIZES)
    b.node("MatMul", [x, b.weight("cls_w", (BENCH_SIZES["hidden"], labels))], "logits")
    output = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", labels])
    return make_model(b.nodes, b.inits, [ids_input("input_ids"), ids_input("attention_mask")], output, opset=17)


def bench_gliner_model():
    """A GLiNER-shaped model on the encoder: the hidden state of each word's first
    token against that of each <<ENT>> token, through one projection per plane."""
    b = Builder(11)
    hidden = BENCH_SIZES["hidden"]
    x = bert_encoder(b, **BENCH_SIZES)
    node = b.node
    b.inits += [const("flat_shape", np.array([-1], np.int64)), const("rows_shape", np.array([-1, hidden], np.int64)),
                const("zero_i", np.array(0, np.int64)), const("ent_id", np.array(VOCAB["<<ENT>>"], np.int64)),
                const("hidden_1", np.array([hidden], np.int64)), const("axis0", np.array([0], np.int64)),
                const("axis2", np.array([2], np.int64))]
    node("Reshape", [x, "rows_shape"], "h2")
    node("Reshape", ["input_ids", "flat_shape"], "ids_flat")
    node("NonZero", [node("Equal", ["ids_flat", "ent_id"], "is_ent")], "ent_pos2")
    node("Gather", ["h2", node("Reshape", ["ent_pos2", "flat_shape"], "ent_pos")], "ent_h")
    node("Transpose", ["ent_h"], "ent_h_t", perm=[1, 0])
    node("Reshape", ["words_mask", "flat_shape"], "wm_flat")
    node("NonZero", [node("Greater", ["wm_flat", "zero_i"], "is_first")], "first_pos2")
    node("Gather", ["h2", node("Reshape", ["first_pos2", "flat_shape"], "first_pos")], "word_h0")
    # text_lengths gives the word count: [W, hidden].
    node("Concat", [node("Reshape", ["text_lengths", "flat_shape"], "w1"), "hidden_1"], "word_shape", axis=0)
    node("Reshape", ["word_h0", "word_shape"], "word_h")
    planes = []
    for k in range(3):
        proj = node("MatMul", ["word_h", b.weight(f"plane{k}_w", (hidden, hidden))], f"plane{k}")
        scores = node("MatMul", [proj, "ent_h_t"], f"plane{k}_s")
        planes.append(node("Unsqueeze", [scores, "axis2"], f"plane{k}_u"))
    node("Concat", planes, "wc3", axis=2)
    # Most word-label pairs are no entity, as with a trained model.
    b.inits.append(const("no_entity_bias", np.array(-10.0, np.float32)))
    node("Unsqueeze", [node("Add", ["wc3", "no_entity_bias"], "wc3_b"), "axis0"], "logits")
    inputs = [ids_input("input_ids"), ids_input("attention_mask"), ids_input("words_mask"),
              helper.make_tensor_value_info("text_lengths", TensorProto.INT64, [1, 1])]
    output = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "w", "c", 3])
    return make_model(b.nodes, b.inits, inputs, output, opset=17)


def main(argv):
    if len(argv) == 3 and argv[1] == "--bench":
        id2label = {str(i): label for i, label in enumerate(
            ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG", "B-MISC", "I-MISC"])}
        write_folder(argv[2], "bert_base_ner", bench_model(), id2label)
        write_folder(argv[2], "bert_base_gliner", bench_gliner_model())
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1]
    ner_labels = {"0": "O", "1": "B-PER", "2": "I-PER"}
    write_folder(out, "ner", token_classifier(), ner_labels)
    write_folder(out, "ner_other_output", token_classifier(output_name="scores"), ner_labels)
    write_folder(out, "ner_fp16", token_classifier(fp16=True), ner_labels)
    write_folder(out, "ner_extra_input", token_classifier(extra_input=True), ner_labels)
    write_folder(out, "classifier", sequence_classifier(), {"0": "SAFE", "1": "INJECTION"})
    for tail in ["layout_words_first", "layout_planes_first", "rank3", "two_planes", "no_logits"]:
        write_folder(out, "gliner_" + tail, gliner(tail))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
