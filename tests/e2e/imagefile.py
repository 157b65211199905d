"""Writes image headers for end-to-end tests of the loader's checks."""
import struct

HEADER_SIZE = 512


def header(type_=9, sub_type=4, policy=0, body_format=0, flags=1, herald_flags=0,
           signature=b"\0\0\0\0", thumbprint=b"\0\0\0\0", herald=b"", words=None):
    """A 512-byte header; words maps offsets to 32-bit values (little-endian)."""
    data = bytearray(HEADER_SIZE)
    data[0x028:0x02e] = bytes([type_, sub_type, policy, body_format, flags, herald_flags])
    data[0x044:0x048] = signature
    data[0x048:0x04c] = thumbprint
    data[0x136:0x136 + len(herald)] = herald
    for offset, value in (words or {}).items():
        struct.pack_into("<I", data, offset, value)
    return bytes(data)
