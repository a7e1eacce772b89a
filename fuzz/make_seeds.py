#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: one file per scenario, each a
sequence of operations in the player's encoding (see operation_encoding.h).
The operations' numbers and argument widths come from
host/validate/sequences/operations.def, the table the player is built from.

Usage: fuzz/make_seeds.py DIRECTORY
"""
import os
import re
import sys


def read_operations():
    """(name, argument bytes) of every operation, in the encoding's order."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host",
                        "validate", "sequences", "operations.def")
    with open(path) as table:
        return [(m.group(1), int(m.group(2)))
                for m in re.finditer(r"^ZELM_OPERATION\((\w+), (\d+)\)$", table.read(), re.M)]


OPERATIONS = read_operations()
NUMBER = {name: number for number, (name, _) in enumerate(OPERATIONS)}
H = {name[len("handler"):]: n for name, n in NUMBER.items() if name.startswith("handler")}
L = {name[len("link"):]: n for name, n in NUMBER.items() if name.startswith("link")}
SET_FRAMES = NUMBER["hostSetFrameCount"]
CONFIGURE_ROUTINE = NUMBER["hostConfigureRoutine"]
HAND_IN = NUMBER["hostHandInOwnBuffer"]
# Argument bytes after each operation, as the player reads them.
ARGUMENT_BYTES = [width for _, width in OPERATIONS]
# The link menu's items, as bytes that pick them from the player's menu indices.
MUTE, DC_FILTER = 0, 1
NULL_TARGET = 250  # any choice past the links is a null target
NO_ROUTINE = 3

# Routine kinds, patterns and the tables' selectors.
LEAVE, WRITE_FRAMES, WRITE_BLOCK, TAMPER_CHANNELS, TAMPER_DESCRIPTOR, DROP_BUFFER, TAMPER_ALL = range(7)
ZERO, HALF, QUARTER, NAN, INF, NEG_INF, TRUE_MIN, SUBNORMAL, DBL_MIN, DBL_MAX, NEG_MAX, HUGE, TINY, NEG_ZERO, ONE = range(15)
NOISE, NOISE_TINY, NOISE_HUGE, NOISE_NEAR_MIN, NOISE_MAX = range(15, 20)
FRAME_COUNTS = {-1: 0, 0: 1, 1: 2, 255: 3, 256: 4, 257: 5, "INT_MAX": 6, "INT_MIN": 7, 128: 8,
                17: 9, 2: 10}


def routine(slot, kind, pattern, seed=1, tamper=0, unusual_at=255):
    return [CONFIGURE_ROUTINE, slot, kind, pattern, 0, 0, 0, seed, tamper, unusual_at]


def callback(link, slot):
    return [L["SetCallback"], link, slot, 0, 0, 0, 0]


def route(link, target):
    return [L["RouteOutput"], link, target] + [0] * 8


def frames(variable, count):
    return [SET_FRAMES, variable, FRAME_COUNTS[count]]


def attach(link, variable):
    return [L["AttachFrameCount"], link, variable]


def toggle(link, item):
    return [H["RunLinkMenuItem"], 0, link, item]


def chain_block():
    return [L["Process"], 0, L["MixInput"], 2, L["Process"], 1, L["MixInput"], 2,
            L["Process"], 2] + route(2, NULL_TARGET) + [L["GetStatus"], 2, 0]


def chain():
    ops = routine(0, WRITE_FRAMES, NOISE, 3) + routine(1, WRITE_FRAMES, NOISE, 5)
    ops += routine(2, LEAVE, ZERO) + callback(0, 0) + callback(1, 1) + callback(2, 2)
    ops += route(0, 2) + route(1, 2) + toggle(2, DC_FILTER)
    for link in range(3):
        ops += attach(link, 0)
    for _ in range(6):
        ops += chain_block()
    ops += toggle(2, MUTE) + chain_block() + toggle(2, MUTE) + toggle(2, DC_FILTER) + chain_block()
    return ops


def channel_table_abuse():
    ops = attach(0, 0) + toggle(0, DC_FILTER) + callback(0, 0) + route(0, 1) + attach(1, 0)
    for tamper in range(10):
        ops += routine(0, TAMPER_CHANNELS, NOISE, tamper + 1, tamper)
        ops += [L["Process"], 0] + route(0, NULL_TARGET) + [L["MixInput"], 1]
        ops += route(0, NULL_TARGET) + [L["Process"], 0]
    for kind in (TAMPER_DESCRIPTOR, DROP_BUFFER, TAMPER_ALL):
        ops += routine(0, kind, HALF, 1, 0) + [L["Process"], 0, L["Process"], 0]
        ops += route(0, NULL_TARGET) + [L["ForwardOutput"], 0, L["MixInput"], 1]
    return ops


def frame_counts():
    ops = routine(0, WRITE_BLOCK, NOISE, 9) + callback(0, 0) + toggle(0, DC_FILTER) + route(0, 1)
    for count in FRAME_COUNTS:
        ops += frames(0, count) + attach(0, 0) + [L["Process"], 0, L["MixInput"], 1]
        ops += route(0, NULL_TARGET) + frames(0, 256) + [L["Process"], 0]
        ops += route(0, NULL_TARGET)
    return ops


def unusual_values():
    ops = attach(0, 0) + attach(1, 1) + callback(0, 0) + callback(1, 1) + toggle(0, DC_FILTER)
    ops += toggle(1, DC_FILTER) + toggle(1, MUTE)
    for pattern in range(20):
        ops += routine(0, WRITE_FRAMES, pattern, pattern + 1, 0, 40)
        ops += routine(1, WRITE_FRAMES, (pattern + 7) % 20, pattern + 2, 0, 255)
        ops += [L["Process"], 0, L["Process"], 1] + route(0, NULL_TARGET)
        ops += routine(0, WRITE_FRAMES, HALF)
        ops += [L["Process"], 0] + route(0, NULL_TARGET)
    return ops


def decay_to_silence():
    ops = attach(0, 0) + callback(0, 0) + toggle(0, DC_FILTER) + routine(0, WRITE_FRAMES, HALF)
    ops += [L["Process"], 0] + routine(0, WRITE_FRAMES, ZERO)
    ops += [L["Process"], 0] * 400 + route(0, NULL_TARGET)
    return ops


def menus_and_answers():
    ops = []
    for handler in (0, 1):
        for name in ("QueryA", "GetTypeName", "GetInputBitmap", "GetOutputBitmap",
                     "GetLinkColour", "NotifyA", "NotifyB", "QueryB", "FillA", "TestA",
                     "TestB", "TestC", "GetVersionText"):
            ops += [H[name], handler]
        ops += [H["NotifyC"], handler] + [0xFF] * 16 + [H["NotifyD"], handler] + [7] * 16
        ops += [H["NotifyE"], handler] + [0x80] * 12 + [H["GetHandlerMenuCount"], handler, 1, 2, 3, 4]
        for index in range(6):
            ops += [H["GetHandlerMenuText"], handler, index]
            ops += [H["GetLinkMenuCount"], handler, index, H["GetLinkMenuText"], index % 3, index]
        for counter in range(6):
            for index in range(6):
                ops += [H["RunHandlerMenuItem"], handler, counter, index]
    for link in range(3):
        for item in (0, 1, 2, 3, 4, 5, 0, 1):
            ops += toggle(link, item) + [H["GetLinkMenuText"], link, 0, H["GetLinkMenuText"], link, 1]
            ops += [L["GetStatus"], link, link]
    ops += [H["Initialize"], 1, 7] + [L["GetStatus"], 0, 2] + [H["CreateLink"], 1] * 5
    for link in range(6):
        ops += [L["QueryA"], link, L["NotifyA"], link] + [1] * 8
        ops += [L["TestA"], link] + [2] * 8 + [L["TestB"], link] + [3] * 8
        ops += [L["TestC"], link] + [4] * 8 + [L["NotifyB"], link, L["NotifyC"], link]
    return ops


def before_attach():
    ops = callback(0, 0) + routine(0, WRITE_BLOCK, ONE) + [L["MixInput"], 0, L["Process"], 0]
    ops += route(0, NULL_TARGET) + route(0, 1) + [L["Process"], 0, L["MixInput"], 1]
    ops += route(1, NULL_TARGET) + [L["ForwardOutput"], 0, L["MixInput"], 2]
    ops += [HAND_IN, 2, NOISE, 3] + attach(2, 1) + [L["MixInput"], 2] + route(2, NULL_TARGET)
    ops += toggle(2, MUTE) + [L["MixInput"], 2] + route(2, NULL_TARGET)
    return ops


def self_loop():
    ops = attach(0, 0) + route(0, 0) + callback(0, 0) + routine(0, WRITE_FRAMES, QUARTER)
    ops += toggle(0, DC_FILTER)
    ops += [L["Process"], 0, L["MixInput"], 0, L["MixInput"], 0, L["Process"], 0]
    ops += [L["ForwardOutput"], 0, L["Process"], 0] + route(0, NULL_TARGET)
    return ops


SEEDS = {
    "chain": chain, "channel_table_abuse": channel_table_abuse, "frame_counts": frame_counts,
    "unusual_values": unusual_values, "decay_to_silence": decay_to_silence,
    "menus_and_answers": menus_and_answers, "before_attach": before_attach,
    "self_loop": self_loop,
}

OPERATION_COUNT = len(OPERATIONS)
OPERATION_SHIFT = L["QueryA"]  # the player reads operation (byte + shift) % count


def encode(ops):
    """The operation bytes above are operation numbers: shift them back."""
    out, i = [], 0
    while i < len(ops):
        out.append((ops[i] - OPERATION_SHIFT) % OPERATION_COUNT)
        width = ARGUMENT_BYTES[ops[i]]
        out += [b & 0xFF for b in ops[i + 1:i + 1 + width]]
        i += 1 + width
    return bytes(out)

if __name__ == "__main__":
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, make in SEEDS.items():
        with open(os.path.join(directory, "seed_" + name), "wb") as out:
            out.write(encode(make()))
