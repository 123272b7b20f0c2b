#!/usr/bin/env python3
"""Where a JPEG file's bytes go: entropy-coded bytes per component, DC and AC.

    bench/jpeg_scan_bytes.py FILE.jpg...

Walks the markers and measures every scan's entropy-coded segment. AC scans
(one component each) are counted for their component. The DC data of an
interleaved first DC scan (or of a sequential file's scan) is split by decoding
it: each block's DC symbol and extra bits are attributed to its component.
Made for progressive files (a DC first scan, then AC scans per component);
of a sequential file only the total coded bytes are meaningful.
"""
import sys


def parse(path):
    d = open(path, "rb").read()
    i, comps, huff, scans, size = 2, [], {}, [], (0, 0)
    while i < len(d):
        if d[i] != 0xFF:
            raise ValueError(f"{path}: no marker at {i}")
        m = d[i + 1]
        if m == 0xD9:
            break
        ln = int.from_bytes(d[i + 2:i + 4], "big")
        seg = d[i + 4:i + 2 + ln]
        if m in (0xC0, 0xC1, 0xC2):
            size = (int.from_bytes(seg[3:5], "big"), int.from_bytes(seg[1:3], "big"))
            for k in range(seg[5]):
                comps.append((seg[6 + 3 * k], seg[7 + 3 * k] >> 4, seg[7 + 3 * k] & 15))
        elif m == 0xC4:
            p = 0
            while p < len(seg):
                tc, counts = seg[p], seg[p + 1:p + 17]
                vals = seg[p + 17:p + 17 + sum(counts)]
                code, k, table = 0, 0, {}
                for length in range(1, 17):
                    for _ in range(counts[length - 1]):
                        table[(length, code)] = vals[k]
                        k += 1
                        code += 1
                    code <<= 1
                huff[tc] = table
                p += 17 + sum(counts)
        elif m == 0xDA:
            n = seg[0]
            ids = [seg[1 + 2 * k] for k in range(n)]
            tables = [seg[2 + 2 * k] for k in range(n)]
            ss, se, a = seg[1 + 2 * n], seg[2 + 2 * n], seg[3 + 2 * n]
            j = k = i + 2 + ln
            while not (d[k] == 0xFF and d[k + 1] != 0 and not 0xD0 <= d[k + 1] <= 0xD7):
                k += 1
            index = [next(c for c, x in enumerate(comps) if x[0] == cid) for cid in ids]
            scans.append(dict(comps=index, tables=tables, ss=ss, se=se, ah=a >> 4,
                              data=d[j:k], huff=dict(huff)))
            i = k
            continue
        i += 2 + ln
    return size, comps, scans, len(d)


def dc_bytes(size, comps, scan):
    """Bytes of each component's DC symbols and extra bits in a DC-only first scan."""
    data = scan["data"].replace(b"\xff\x00", b"\xff")
    bits = "".join(f"{b:08b}" for b in data)
    hmax = max(c[1] for c in comps)
    vmax = max(c[2] for c in comps)
    if len(scan["comps"]) > 1:  # interleaved: MCUs of h x v blocks per component
        units = -(-size[0] // (8 * hmax)) * -(-size[1] // (8 * vmax))
    else:  # one component, one block per unit
        c = comps[scan["comps"][0]]
        units = -(-size[0] * c[1] // (8 * hmax)) * -(-size[1] * c[2] // (8 * vmax))
    pos, per = 0, [0] * len(comps)
    for _ in range(units):
        for ci, tbl in zip(scan["comps"], scan["tables"]):
            table = scan["huff"][tbl >> 4]
            blocks = comps[ci][1] * comps[ci][2] if len(scan["comps"]) > 1 else 1
            for _ in range(blocks):
                start, code, length = pos, 0, 0
                while (length, code) not in table:
                    code = code * 2 + (bits[pos] == "1")
                    pos += 1
                    length += 1
                pos += table[(length, code)]  # the extra bits
                per[ci] += pos - start
    return [p / 8 for p in per]


def main():
    names = ["Y", "Cb", "Cr", "K"]
    for path in sys.argv[1:]:
        size, comps, scans, total = parse(path)
        n = len(comps)
        dc, ac = [0.0] * n, [0.0] * n
        for s in scans:
            if s["ss"] == 0 and s["ah"] == 0 and s["se"] == 0:
                for c, b in enumerate(dc_bytes(size, comps, s)):
                    dc[c] += b
            elif s["ss"] > 0:
                ac[s["comps"][0]] += len(s["data"])
        coded = sum(len(s["data"]) for s in scans)
        parts = " ".join(f"{names[c]} DC {dc[c]:.0f} AC {ac[c]:.0f}" for c in range(n))
        print(f"{path}\tfile {total}\tcoded {coded}\t{parts}")


if __name__ == "__main__":
    main()
