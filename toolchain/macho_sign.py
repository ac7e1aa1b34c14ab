#!/usr/bin/env python3
"""Ad-hoc code signatures for thin 64-bit Mach-O executables, written the way zig's linker signs
its arm64 output: one SHA-256 CodeDirectory (ad hoc, linker-signed), no requirements, no CMS.

zig 0.11 signs only arm64 output (Apple silicon refuses unsigned code); `macho_sign.py FILE` gives
the Intel build the same kind of signature, so both behave alike under tools that read it.
tests/dist checks that stripping zig's own arm64 signature and signing again with this module
gives back zig's bytes, and verifies every deliverable's signature with `problems()`.
"""

import hashlib
import pathlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CPU_TYPE_X86_64 = 0x01000007
CPU_TYPE_ARM64 = 0x0100000C

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_SUPPORTSEXECSEG = 0x20400
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_HASHTYPE_SHA256 = 2
CS_EXECSEG_MAIN_BINARY = 0x1
CODE_DIRECTORY_SIZE = 88  # the fixed part, version 0x20400
HASH_SIZE = 32

# The page size of the signature and of the segments: ld64 and zig use 16 KiB on arm64, 4 KiB on
# x86-64.
PAGE_SIZE = {CPU_TYPE_X86_64: 0x1000, CPU_TYPE_ARM64: 0x4000}


class MachOError(ValueError):
    pass


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class MachO:
    """The parts of a thin 64-bit little-endian Mach-O file that signing touches."""

    def __init__(self, data):
        if len(data) < 32 or struct.unpack_from("<I", data)[0] != MH_MAGIC_64:
            raise MachOError("not a thin 64-bit Mach-O file")
        self.data = bytearray(data)
        (_, self.cputype, _, self.filetype, self.ncmds, self.sizeofcmds,
         _, _) = struct.unpack_from("<IiIIIIII", data)
        self.segments = {}  # name -> (load command offset, vmaddr, vmsize, fileoff, filesize)
        self.signature_command = None  # load command offset
        self.first_section_offset = len(data)
        at = 32
        for _ in range(self.ncmds):
            cmd, size = struct.unpack_from("<II", data, at)
            if size < 8 or at + size > 32 + self.sizeofcmds:
                raise MachOError(f"load command at {at} runs past the load commands")
            if cmd == LC_SEGMENT_64:
                name = data[at + 8:at + 24].rstrip(b"\0").decode()
                vmaddr, vmsize, fileoff, filesize = struct.unpack_from("<QQQQ", data, at + 24)
                self.segments[name] = (at, vmaddr, vmsize, fileoff, filesize)
                nsects = struct.unpack_from("<I", data, at + 64)[0]
                for index in range(nsects):
                    offset = struct.unpack_from("<I", data, at + 72 + 80 * index + 48)[0]
                    if offset:
                        self.first_section_offset = min(self.first_section_offset, offset)
            elif cmd == LC_CODE_SIGNATURE:
                self.signature_command = at
            at += size

    def signature_range(self):
        """(dataoff, datasize) of LC_CODE_SIGNATURE, or None."""
        if self.signature_command is None:
            return None
        return struct.unpack_from("<II", self.data, self.signature_command + 8)

    def _set_linkedit(self, filesize, vmsize):
        at = self.segments["__LINKEDIT"][0]
        struct.pack_into("<Q", self.data, at + 32, vmsize)
        struct.pack_into("<Q", self.data, at + 48, filesize)

    def _linkedit_at_end(self):
        if "__LINKEDIT" not in self.segments:
            raise MachOError("no __LINKEDIT segment")
        _, _, _, fileoff, filesize = self.segments["__LINKEDIT"]
        if any(s[3] + s[4] > fileoff for n, s in self.segments.items() if n != "__LINKEDIT"):
            raise MachOError("__LINKEDIT is not the last segment in the file")
        return fileoff, filesize


def strip_signature(data):
    """The file without its LC_CODE_SIGNATURE and the signature bytes at the end of __LINKEDIT
    (the inverse of sign(): the file the linker would have written unsigned)."""
    macho = MachO(data)
    signed = macho.signature_range()
    if signed is None:
        return bytes(data)
    dataoff, datasize = signed
    fileoff, filesize = macho._linkedit_at_end()
    if dataoff + datasize != fileoff + filesize or dataoff + datasize != len(data):
        raise MachOError("the signature does not end __LINKEDIT and the file")
    at = macho.signature_command
    end = 32 + macho.sizeofcmds
    out = macho.data
    out[at:end] = out[at + 16:end] + bytes(16)
    struct.pack_into("<II", out, 16, macho.ncmds - 1, macho.sizeofcmds - 16)
    linkedit = macho.segments["__LINKEDIT"][0]
    linkedit -= 16 if linkedit > at else 0
    struct.pack_into("<Q", out, linkedit + 48, dataoff - fileoff)
    return bytes(out[:dataoff])


def _code_directory(data, code_limit, identifier, page_size, text):
    pages = [hashlib.sha256(data[at:min(at + page_size, code_limit)]).digest()
             for at in range(0, code_limit, page_size)]
    ident = identifier.encode() + b"\0"
    hash_offset = CODE_DIRECTORY_SIZE + len(ident)
    length = hash_offset + HASH_SIZE * len(pages)
    _, _, _, text_fileoff, text_filesize = text
    header = struct.pack(
        ">IIIIIIIIIBBBBIIIIQQQQ", CSMAGIC_CODEDIRECTORY, length, CS_SUPPORTSEXECSEG,
        CS_ADHOC | CS_LINKER_SIGNED, hash_offset, CODE_DIRECTORY_SIZE, 0, len(pages), code_limit,
        HASH_SIZE, CS_HASHTYPE_SHA256, 0, page_size.bit_length() - 1, 0, 0, 0, 0, 0,
        text_fileoff, text_filesize, CS_EXECSEG_MAIN_BINARY)
    return header + ident + b"".join(pages)


def sign(data, identifier):
    """`data` (a thin 64-bit Mach-O executable) with an ad-hoc signature, replacing any it has.
    Raises MachOError when the file has no room for the load command or an unusual layout."""
    macho = MachO(strip_signature(data))
    if macho.cputype not in PAGE_SIZE:
        raise MachOError(f"unknown CPU type {macho.cputype:#x}")
    page_size = PAGE_SIZE[macho.cputype]
    fileoff, filesize = macho._linkedit_at_end()
    if fileoff + filesize != len(macho.data):
        raise MachOError("bytes after __LINKEDIT")
    end_of_commands = 32 + macho.sizeofcmds
    if end_of_commands + 16 > macho.first_section_offset:
        raise MachOError("no room after the load commands for LC_CODE_SIGNATURE")
    if "__TEXT" not in macho.segments:
        raise MachOError("no __TEXT segment")

    dataoff = _align(len(macho.data), 16)
    pages = _align(dataoff, page_size) // page_size
    code_directory_size = CODE_DIRECTORY_SIZE + len(identifier) + 1 + HASH_SIZE * pages
    datasize = _align(12 + 8 + code_directory_size, 8)

    # The load command and __LINKEDIT's new extent go in first: the page hashes cover them.
    out = macho.data
    out += bytes(dataoff - len(out))
    out[end_of_commands:end_of_commands + 16] = struct.pack(
        "<IIII", LC_CODE_SIGNATURE, 16, dataoff, datasize)
    struct.pack_into("<II", out, 16, macho.ncmds + 1, macho.sizeofcmds + 16)
    new_filesize = dataoff + datasize - fileoff
    macho._set_linkedit(new_filesize, _align(new_filesize, page_size))

    directory = _code_directory(out, dataoff, identifier, page_size, macho.segments["__TEXT"])
    superblob = struct.pack(">IIIII", CSMAGIC_EMBEDDED_SIGNATURE, 12 + 8 + len(directory), 1,
                            CSSLOT_CODEDIRECTORY, 20) + directory
    return bytes(out + superblob + bytes(datasize - len(superblob)))


def read_signature(data):
    """The ad-hoc signature's CodeDirectory as a dict, or None when the file has none."""
    macho = MachO(data)
    signed = macho.signature_range()
    if signed is None:
        return None
    dataoff, datasize = signed
    blob = bytes(data[dataoff:dataoff + datasize])
    magic, length, count = struct.unpack_from(">III", blob)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > datasize:
        raise MachOError("the signature is not an embedded-signature superblob")
    slots = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    if CSSLOT_CODEDIRECTORY not in slots:
        raise MachOError("the signature has no CodeDirectory")
    at = slots[CSSLOT_CODEDIRECTORY]
    fields = struct.unpack_from(">IIIIIIIIIBBBBIIIIQQQQ", blob, at)
    names = ("magic length version flags hashOffset identOffset nSpecialSlots nCodeSlots "
             "codeLimit hashSize hashType platform pageSize spare2 scatterOffset teamOffset "
             "spare3 codeLimit64 execSegBase execSegLimit execSegFlags").split()
    directory = dict(zip(names, fields))
    ident_at = at + directory["identOffset"]
    directory["identifier"] = blob[ident_at:blob.index(b"\0", ident_at)].decode()
    hashes_at = at + directory["hashOffset"]
    directory["hashes"] = [blob[hashes_at + HASH_SIZE * i:hashes_at + HASH_SIZE * (i + 1)]
                           for i in range(directory["nCodeSlots"])]
    directory["blobs"] = sorted(slots)
    directory["dataoff"] = dataoff
    return directory


def problems(data, identifier):
    """What is wrong with the file's ad-hoc signature (an empty list when it is valid)."""
    directory = read_signature(data)
    if directory is None:
        return ["no LC_CODE_SIGNATURE"]
    macho = MachO(data)
    page_size = 1 << directory["pageSize"]
    limit = directory["codeLimit"]
    found = []
    if directory["magic"] != CSMAGIC_CODEDIRECTORY:
        found.append("the first blob is not a CodeDirectory")
    if not directory["flags"] & CS_ADHOC:
        found.append(f"flags {directory['flags']:#x} lack CS_ADHOC")
    if (directory["hashType"], directory["hashSize"]) != (CS_HASHTYPE_SHA256, HASH_SIZE):
        found.append("the page hashes are not SHA-256")
    if directory["identifier"] != identifier:
        found.append(f"identifier {directory['identifier']!r}, expected {identifier!r}")
    if limit != directory["dataoff"]:
        found.append(f"code limit {limit} is not the signature's offset {directory['dataoff']}")
    if page_size != PAGE_SIZE.get(macho.cputype):
        found.append(f"page size {page_size}")
    fileoff, filesize = macho._linkedit_at_end()
    if fileoff + filesize != len(data):
        found.append("__LINKEDIT does not end the file")
    expected = [hashlib.sha256(bytes(data[at:min(at + page_size, limit)])).digest()
                for at in range(0, limit, page_size)]
    bad = [i for i, (a, b) in enumerate(zip(directory["hashes"], expected)) if a != b]
    if len(directory["hashes"]) != len(expected) or bad:
        found.append(f"page hashes differ from the file (pages {bad[:5]}, "
                     f"{len(directory['hashes'])} hashes for {len(expected)} pages)")
    text = macho.segments.get("__TEXT")
    if not text or (directory["execSegBase"], directory["execSegLimit"]) != (text[3], text[4]):
        found.append("the executable segment is not __TEXT")
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: macho_sign.py FILE  (signs FILE ad hoc, in place)", file=sys.stderr)
        return 64
    path = pathlib.Path(argv[1])
    try:
        signed = sign(path.read_bytes(), path.name)
    except (OSError, MachOError) as e:
        print(f"macho_sign.py: {path}: {e}", file=sys.stderr)
        return 1
    temporary = path.with_name(path.name + ".signing")
    temporary.write_bytes(signed)
    temporary.chmod(path.stat().st_mode & 0o7777)
    temporary.replace(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
