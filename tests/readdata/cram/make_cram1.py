#!/usr/bin/env python3
"""Writes a small CRAM 1.0 file by hand (no tool writes that version any
more): one container of four records on chrA of examples/ref.fa, every
series in its own external block, with read names, a pair inside the
slice, a detached mate, a substitution, an insertion, a soft clip, a
deletion, an unmapped record and two tags.

    make_cram1.py REF.fa OUT.cram [unmapped | empty]

The unmapped record comes only with "unmapped": samtools decodes an
unmapped 1.0 record as a mapped one (reading features, not its bases), so
the file it is compared with leaves it out. "empty" puts a container of
length 0 (no body) that claims the records' reach before the real one.
"""
import struct
import sys


def itf8(v):
    v &= 0xFFFFFFFF
    if v < 0x80:
        return bytes([v])
    if v < 0x4000:
        return bytes([0x80 | v >> 8, v & 0xFF])
    if v < 0x200000:
        return bytes([0xC0 | v >> 16, v >> 8 & 0xFF, v & 0xFF])
    if v < 0x10000000:
        return bytes([0xE0 | v >> 24, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF])
    return bytes([0xF0 | (v >> 28 & 0x0F), v >> 20 & 0xFF, v >> 12 & 0xFF, v >> 4 & 0xFF, v & 0x0F])


def block(ctype, cid, data):
    # raw method, content type, id, compressed and raw sizes (no CRC before 3.0)
    return bytes([0, ctype]) + itf8(cid) + itf8(len(data)) + itf8(len(data)) + data


def fasta(path, name):
    seq, on = [], False
    for line in open(path):
        if line.startswith('>'):
            on = line[1:].split()[0] == name
        elif on:
            seq.append(line.strip())
    return ''.join(seq)


CORE, EXT, COMP, MAPPED = 5, 4, 1, 2
EXTERNAL, BYTE_ARRAY_LEN, BYTE_ARRAY_STOP = 1, 4, 5
# CRAM 1.0 flag bits for BAM paired, proper, unmapped, reverse, first, second
F_PAIRED, F_PROPER, F_UNMAP, F_REV, F_FIRST, F_SECOND = 0x100, 0x80, 0x40, 0x20, 0x10, 0x08

ids = {}


def cid(series):
    return ids.setdefault(series, len(ids) + 1)


streams = {}


def put_int(series, v):
    streams.setdefault(cid(series), bytearray()).extend(itf8(v))


def put_bytes(series, b):
    streams.setdefault(cid(series), bytearray()).extend(b)


def main():
    ref, out = sys.argv[1], sys.argv[2]
    chrA = fasta(ref, 'chrA')
    header = ('@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n'
              '@RG\tID:g1\tSM:s1\n').encode()

    # name, cram flags, CF, pos, length, features [(code, pos, value)], mate, tags, mq
    recs = [
        ('pair1', F_PAIRED | F_PROPER | F_FIRST, 1 | 4, 1001, 12,
         [('X', 4, 0), ('I', 7, b'GA')], 1, [(b'XAZ', b'hello\0')], 60),
        ('pair1', F_PAIRED | F_PROPER | F_SECOND | F_REV, 1, 1101, 12,
         [('S', 1, b'TT'), ('D', 6, 3)], None, [(b'XCC', b'\x07')], 50),
        ('lone', F_PAIRED | F_FIRST, 1 | 2, 1150, 10, [], None, [(b'XCC', b'\x09'), (b'XAZ', b'x\0')], 30),
        ('unm', F_UNMAP, 1, 1150, 6, [], None, [], 0),
    ]
    opt = sys.argv[3] if len(sys.argv) > 3 else ''
    if opt != 'unmapped':
        recs.pop()
    last = 1001
    for i, (name, bf, cf, pos, ln, feats, mate, tags, mq) in enumerate(recs):
        put_int('BF', bf)
        put_int('CF', cf)
        put_int('RL', ln)
        put_int('AP', pos - last)
        last = pos
        put_int('RG', 0)
        put_bytes('RN', name.encode() + b'\t')
        if cf & 2:
            put_int('MF', 1)  # mate reverse
            put_int('NS', 1)
            put_int('NP', 5001)
            put_int('TS', 0)
        elif cf & 4:
            put_int('NF', mate - i - 1)
        put_bytes('TC', bytes([len(tags)]))
        for key, val in tags:
            put_int('TN', key[0] << 16 | key[1] << 8 | key[2])
            put_int('T' + key.decode(), len(val))
            put_bytes('T' + key.decode(), val)
        if bf & F_UNMAP:
            put_bytes('BA', b'ACGTNA'[:ln])
        else:
            put_int('FN', len(feats))
            prev = 0
            for code, fpos, val in feats:
                put_bytes('FC', code.encode())
                put_int('FP', fpos - prev)
                prev = fpos
                if code == 'X':
                    put_bytes('BS', bytes([val]))
                elif code in 'IS':
                    put_bytes('IN', val + b'\0')
                elif code == 'D':
                    put_int('DL', val)
            put_int('MQ', mq)
        put_bytes('QS', bytes(30 + k % 10 for k in range(ln)))

    def ext(series, kind='int'):
        return itf8(EXTERNAL) + itf8(len(itf8(cid(series)))) + itf8(cid(series))

    def stop(series, byte):
        p = bytes([byte]) + struct.pack('<i', cid(series))
        return itf8(BYTE_ARRAY_STOP) + itf8(len(p)) + p

    ds = []
    for s in ['BF', 'CF', 'RL', 'AP', 'RG', 'MF', 'NS', 'NP', 'TS', 'NF', 'TC', 'TN', 'FN', 'FC', 'FP',
              'BS', 'DL', 'BA', 'MQ', 'QS']:
        ds.append(s.encode() + ext(s))
    ds.append(b'RN' + stop('RN', ord('\t')))
    ds.append(b'IN' + stop('IN', 0))
    dsmap = itf8(len(ds)) + b''.join(ds)
    tm = []
    for key in [b'XAZ', b'XCC']:
        s = 'T' + key.decode()
        inner = ext(s) + ext(s)
        tm.append(itf8(key[0] << 16 | key[1] << 8 | key[2]) + itf8(BYTE_ARRAY_LEN) + itf8(len(inner)) + inner)
    tagmap = itf8(len(tm)) + b''.join(tm)
    pres = itf8(2) + b'RN' + b'\x01' + b'AP' + b'\x01'

    end = max(r[3] + r[4] + 3 for r in recs)
    span = end - 1001 + 1
    blocks = [block(CORE, 0, b'')] + [block(EXT, k, bytes(v)) for k, v in sorted(streams.items())]
    ids_sorted = sorted(streams)
    sh = (itf8(0) + itf8(1001) + itf8(span) + itf8(len(recs)) + itf8(len(blocks)) + itf8(len(ids_sorted)) +
          b''.join(itf8(k) for k in ids_sorted) + itf8(-1))
    slice_bytes = block(MAPPED, 0, sh) + b''.join(blocks)
    comp_body_tail = itf8(len(pres)) + pres + itf8(len(dsmap)) + dsmap + itf8(len(tagmap)) + tagmap
    # The compression header repeats the container's place and landmark;
    # the landmark is the compression header block's own size.
    land = 0
    for _ in range(3):
        comp = block(COMP, 0, itf8(0) + itf8(1001) + itf8(span) + itf8(len(recs)) + itf8(1) + itf8(land) +
                     comp_body_tail)
        land = len(comp)
    body = comp + slice_bytes
    ch = itf8(0) + itf8(1001) + itf8(span) + itf8(len(recs)) + itf8(1 + 1 + len(blocks)) + itf8(1) + itf8(land)
    with open(out, 'wb') as f:
        f.write(b'CRAM' + bytes([1, 0]) + out.encode()[:20].ljust(20, b'\0'))
        f.write(struct.pack('<i', len(header)) + header)
        if opt == 'empty':
            f.write(itf8(0) + itf8(0) + itf8(1001) + itf8(span) + itf8(0) + itf8(0) + itf8(0))
        f.write(itf8(len(body)) + ch + body)


if __name__ == '__main__':
    main()
