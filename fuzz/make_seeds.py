#!/usr/bin/env python3
"""Writes a small starting corpus for the prompt metadata fuzzer: PNGs with
each kind of text chunk, an XMP packet and a ComfyUI prompt graph."""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(*chunks):
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + b"".join(chunks)
            + chunk(b"IDAT", zlib.compress(b"\0\0\0\0")) + chunk(b"IEND", b""))


GRAPH = (b'{"3":{"inputs":{"positive":["6",0],"negative":["7",0]}},'
         b'"6":{"inputs":{"text":"a red fox"}},"7":{"inputs":{"text":"blurry"}}}')
XMP = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"'
       b' xmp:CreatorTool="Flux"><dc:description><rdf:Alt><rdf:li xml:lang="x-default">a foggy pier'
       b'</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>')
PARAMS = b"a lighthouse\nNegative prompt: blurry\nSteps: 20, Sampler: Euler"

SEEDS = {
    "parameters.png": png(chunk(b"tEXt", b"parameters\0" + PARAMS)),
    "comfy.png": png(chunk(b"tEXt", b"prompt\0" + GRAPH), chunk(b"tEXt", b"workflow\0{}")),
    "ztxt.png": png(chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"paper boats on a pond"))),
    "itxt.png": png(chunk(b"iTXt", b"XML:com.adobe.xmp\0\x01\0en\0\0" + zlib.compress(XMP)),
                    chunk(b"iTXt", b"Description\0\0\0\0\0a quiet harbour")),
    "xmp.xml": XMP,
    "graph.json": GRAPH,
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
