#!/usr/bin/env python3
"""Writes the seed corpus of the ELF and PE readers' fuzz target: a minimal
64-bit and 32-bit ELF shared object, a minimal 32-bit PE DLL with its
exports and imports, and each of them cut short.

Usage: fuzz/make_binary_seeds.py DIRECTORY
"""
import os
import struct
import sys

FACTORY = b"CreateZelmLinkHandler"


def elf(is64, names):
    """An ELF shared object whose dynamic symbols define `names`."""
    header_size, section_size, symbol_size = (64, 64, 24) if is64 else (52, 40, 16)
    strings = b"\0" + b"".join(name + b"\0" for name in names)
    symbols = b"\0" * symbol_size
    offset = 1
    for name in names:
        info, other, section = 0x12, 0, 1  # a global function, visible, defined
        if is64:
            symbols += struct.pack("<IBBHQQ", offset, info, other, section, 0x1000, 0)
        else:
            symbols += struct.pack("<IIIBBH", offset, 0x1000, 0, info, other, section)
        offset += len(name) + 1
    section_table = header_size
    symbol_table = section_table + 3 * section_size
    string_table = symbol_table + len(symbols)

    def section(kind, at, size, link, entry):
        if is64:
            return struct.pack("<IIQQQQIIQQ", 0, kind, 2, 0, at, size, link, 0, 8, entry)
        return struct.pack("<IIIIIIIIII", 0, kind, 2, 0, at, size, link, 0, 4, entry)

    sections = (b"\0" * section_size + section(11, symbol_table, len(symbols), 2, symbol_size)
                + section(3, string_table, len(strings), 0, 0))
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 1, 1]) + b"\0" * 9
    word = "Q" if is64 else "I"
    header = ident + struct.pack("<HHI" + word * 3 + "IHHHHHH", 3, 62 if is64 else 3, 1,
                                 0, 0, section_table, 0, header_size, 0, 0,
                                 section_size, 3, 0)
    return header + sections + symbols + strings


def pe(exports, imports):
    """A 32-bit i386 DLL with one section holding its export and import tables."""
    pe_at, section_at, raw, rva = 0x40, 0x40 + 24 + 224, 0x200, 0x1000
    data = bytearray()

    def put(blob):
        at = rva + len(data)
        data.extend(blob)
        return at

    names = [put(name + b"\0") for name in exports]
    dlls = [put(dll + b"\0") for dll in imports]
    name_table = put(b"".join(struct.pack("<I", name) for name in names))
    functions = put(struct.pack("<I", rva) * len(exports))
    ordinals = put(b"".join(struct.pack("<H", i) for i in range(len(exports))))
    export_directory = put(struct.pack("<IIHHIIIIIII", 0, 0, 0, 0, 0, 1, len(exports),
                                       len(exports), functions, name_table, ordinals))
    import_directory = put(b"".join(struct.pack("<IIIII", 0, 0, 0, dll, rva) for dll in dlls)
                           + b"\0" * 20)
    directories = struct.pack("<II", export_directory, 40) + struct.pack(
        "<II", import_directory, 20 * (len(dlls) + 1)) + b"\0" * 8 * 14
    optional = (struct.pack("<HBBIIIIII", 0x10b, 2, 0, 0, 0, 0, 0, 0, 0)
                + struct.pack("<IIIHHHHHHIIIIHHIIIIII", 0x10000000, 0x1000, 0x200, 4, 0, 0, 0,
                              4, 0, 0, 0x2000, 0x200, 0, 2, 0, 0, 0, 0, 0, 0, 16)
                + directories)
    assert len(optional) == 224
    coff = struct.pack("<HHIIIHH", 0x14c, 1, 0, 0, 0, len(optional), 0x2102)
    section = struct.pack("<8sIIIIIIHHI", b".rdata", len(data), rva, len(data), raw, 0, 0,
                          0, 0, 0x40000040)
    dos = b"MZ" + b"\0" * 0x3a + struct.pack("<I", pe_at)
    head = dos + b"PE\0\0" + coff + optional + section
    assert len(head) == section_at + 40
    return head + b"\0" * (raw - len(head)) + bytes(data)


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "seed_elf64_factory": elf(True, [FACTORY]),
        "seed_elf32_two_exports": elf(False, [FACTORY, b"ZelmDebugLevel"]),
        "seed_pe32_dll": pe([FACTORY], [b"KERNEL32.dll", b"msvcrt.dll", b"libfoo.dll"]),
    }
    seeds["seed_elf64_cut"] = seeds["seed_elf64_factory"][:150]
    seeds["seed_pe32_dll_cut"] = seeds["seed_pe32_dll"][:0x220]
    for name, blob in seeds.items():
        with open(os.path.join(directory, name), "wb") as seed:
            seed.write(blob)


if __name__ == "__main__":
    main()
