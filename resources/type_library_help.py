#!/usr/bin/env python3
"""Gives the properties and enum constants of a type library their help strings.

The IDL compiler takes no helpstring attribute on a dispinterface property or on an enum
constant, but it does take a custom attribute there and writes that member's record with every
optional field, the help-string slot included (left empty). pelmora.idl writes such help texts
as custom(HELP_TEXT_GUID, "..."); this step copies each one into its member's help-string slot,
so ITypeInfo::GetDocumentation (object browsers, IntelliSense) shows it.

    type_library_help.py IN.tlb OUT.tlb

The library is in the MSFT format. The strings go into a copy of the library's string segment
placed at the end of the file (the segment directory names where it is); nothing else moves.
Fails, writing nothing, on a file it does not understand or a text that is not ASCII.
"""
import struct
import sys
import uuid

HELP_TEXT_GUID = uuid.UUID("5E0B7C52-3A61-4F0C-9D2E-6A1C8B7F4DFF")

MSFT_MAGIC = 0x5446534D
HEADER_SIZE = 0x54
HELP_DLL_FLAG = 0x100
SEGMENT_COUNT = 15
SEGMENT_ENTRY_SIZE = 16
SEGMENT_TYPE_INFO = 0
SEGMENT_GUID = 5
SEGMENT_STRING = 8
SEGMENT_CUSTOM_DATA = 11
SEGMENT_CUSTOM_GUIDS = 12
TYPE_INFO_MEMBER_OFFSET = 4
TYPE_INFO_ELEMENT_COUNTS = 24
# A variable record: Info (record size in the low word), DataType, Flags, VarKind, OffsValue,
# HelpContext, HelpString, res9, oCustData, ...
VAR_HELP_STRING = 24
VAR_CUSTOM_DATA = 32
VT_BSTR = 8
NONE = -1


class CLibraryError(Exception):
    pass


class CTypeLibrary:
    def __init__(self, data):
        self.data = bytearray(data)
        if len(self.data) < HEADER_SIZE or self.Int(0) != MSFT_MAGIC:
            raise CLibraryError("not an MSFT type library")
        self.typeInfoCount = self.Int(0x20)
        position = HEADER_SIZE + (4 if self.Int(0x14) & HELP_DLL_FLAG else 0)
        self.typeInfoOffsets = [self.Int(position + 4 * i) for i in range(self.typeInfoCount)]
        self.segmentDirectory = position + 4 * self.typeInfoCount

    def Int(self, offset):
        if offset < 0 or offset + 4 > len(self.data):
            raise CLibraryError("offset %d outside the file" % offset)
        return struct.unpack_from("<i", self.data, offset)[0]

    def SetInt(self, offset, value):
        struct.pack_into("<i", self.data, offset, value)

    def Segment(self, index):
        entry = self.segmentDirectory + SEGMENT_ENTRY_SIZE * index
        return self.Int(entry), self.Int(entry + 4)

    def SetSegment(self, index, offset, length):
        entry = self.segmentDirectory + SEGMENT_ENTRY_SIZE * index
        self.SetInt(entry, offset)
        self.SetInt(entry + 4, length)

    # Offsets of every variable record, over all type infos.
    def VariableRecords(self):
        typeInfos, _ = self.Segment(SEGMENT_TYPE_INFO)
        for offset in self.typeInfoOffsets:
            base = typeInfos + offset
            members = self.Int(base + TYPE_INFO_MEMBER_OFFSET)
            counts = self.Int(base + TYPE_INFO_ELEMENT_COUNTS)
            functions, variables = counts & 0xFFFF, (counts >> 16) & 0xFFFF
            if members < 0 or variables == 0:
                continue
            recordsLength = self.Int(members)
            # After the records: member ids, names and record offsets, functions first.
            recordOffsets = members + 4 + recordsLength + 8 * (functions + variables)
            for index in range(variables):
                yield members + 4 + self.Int(recordOffsets + 4 * (functions + index))

    # The text of the help custom attribute in the chain at customData, or None.
    def HelpText(self, customData):
        guids, _ = self.Segment(SEGMENT_GUID)
        chain, _ = self.Segment(SEGMENT_CUSTOM_GUIDS)
        values, _ = self.Segment(SEGMENT_CUSTOM_DATA)
        while customData != NONE:
            guidOffset = self.Int(chain + customData)
            dataOffset = self.Int(chain + customData + 4)
            customData = self.Int(chain + customData + 8)
            if uuid.UUID(bytes_le=bytes(self.data[guids + guidOffset:guids + guidOffset + 16])) \
                    != HELP_TEXT_GUID:
                continue
            value = values + dataOffset
            if struct.unpack_from("<H", self.data, value)[0] != VT_BSTR:
                raise CLibraryError("help text attribute is not a string")
            length = self.Int(value + 2)
            return bytes(self.data[value + 6:value + 6 + length])
        return None


def Pad(entry):
    return entry + b"W" * (-len(entry) % 4)


def AddHelpStrings(data):
    library = CTypeLibrary(data)
    strings, stringsLength = library.Segment(SEGMENT_STRING)
    table = bytearray(library.data[strings:strings + stringsLength]) if strings >= 0 else bytearray()
    given = 0
    for record in list(library.VariableRecords()):
        size = library.Int(record) & 0xFFFF
        if size < VAR_CUSTOM_DATA + 4:
            continue
        text = library.HelpText(library.Int(record + VAR_CUSTOM_DATA))
        if text is None:
            continue
        try:
            text.decode("ascii")
        except UnicodeDecodeError:
            raise CLibraryError("help text is not ASCII: %r" % text)
        if len(text) > 0xFFFF:
            raise CLibraryError("help text too long")
        library.SetInt(record + VAR_HELP_STRING, len(table))
        table += Pad(struct.pack("<H", len(text)) + text)
        given += 1
    end = len(library.data)
    library.data += b"W" * (-end % 4)
    library.SetSegment(SEGMENT_STRING, len(library.data), len(table))
    library.data += table
    return bytes(library.data), given


def main(arguments):
    if len(arguments) != 3:
        sys.stderr.write("usage: type_library_help.py IN.tlb OUT.tlb\n")
        return 2
    try:
        with open(arguments[1], "rb") as source:
            patched, given = AddHelpStrings(source.read())
    except (OSError, CLibraryError, struct.error) as error:
        sys.stderr.write("type_library_help.py: %s: %s\n" % (arguments[1], error))
        return 1
    with open(arguments[2], "wb") as target:
        target.write(patched)
    print("type_library_help.py: %d help strings" % given)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
