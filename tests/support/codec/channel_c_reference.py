#!/usr/bin/env python3
# Channel C of a version 1-2 block worked out step by step from the written
# rules, apart from the decoder's code: the short predictor (64-sample ring,
# taper rows of the Hamming table, two partial sums per lag, order-5
# Levinson-Durbin with the DBL_MIN divisor floor), the bound of 1.5 and the
# channel-C step floored at 0.02 (a double). Prints the float32 plane-2
# samples as hex bit patterns. ChannelC.StepFloorIsTheDoubleConstant pins
# the values printed here; it also prints the samples that a step floor of
# 0.02f (widened) would give, which drift from the first prediction on.
import math, struct, sys

DBL_MIN = 2.2250738585072014e-308

def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]

def f32bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]

def window_table():
    rows = [[1.0] * 32 for _ in range(17)]
    for k in range(1, 17):
        length = 2.0 * k - 1.0
        h = lambda j: 0.54 - 0.46 * math.cos(2.0 * math.pi * j / length)
        for j in range(k):
            rows[k][j] = h(j)
        for j in range(k, 2 * k):
            rows[k][32 - 2 * k + j] = h(j)
    return rows

W = window_table()

def channel_c(codes, step_floor):
    ring = [0.0] * 64
    write = 6
    count = 6
    out = []
    for q in codes:
        n = min(count, 64)
        m = (n - 6) & 0xFFFFFFFF
        m = min(m, 16) & ~1
        k = (m + 6) // 2
        buf = [0.0] * (64 + 24)
        for i in range(n):
            buf[64 - n + i] = ring[(write - n + i) & 63]
        for j in range(16):
            buf[64 - n + j] *= W[k][j]
        for j in range(16):
            buf[48 + j] *= W[k][16 + j]
        R = []
        for lag in range(6):
            even = 0.0
            odd = 0.0
            for i in range(64):
                prod = buf[i] * (buf[i - lag] if i - lag >= 0 else 0.0)
                if i % 2 == 0:
                    even += prod
                else:
                    odd += prod
            R.append(even + odd)
        g = lambda e: e if e > DBL_MIN else DBL_MIN
        a = [[0.0] * 6 for _ in range(6)]
        k1 = (1.0 / g(R[0])) * R[1]
        a[1][1] = k1
        E = (1.0 - k1 * k1) * R[0]
        for mm in range(1, 5):
            v = 1.0 / g(E)
            acc = 0.0
            for i in range(1, mm + 1):
                acc += a[mm][i] * R[mm + 1 - i]
            kk = (R[mm + 1] - acc) * v
            for i in range(1, mm + 1):
                a[mm + 1][i] = a[mm][i] - kk * a[mm][mm + 1 - i]
            a[mm + 1][mm + 1] = kk
            E = E * (1.0 - kk * kk)
        p = 0.0
        for j in range(1, 6):
            p += a[5][j] * ring[(write - j) & 63]
        if math.isnan(p):
            p = -1.5
        p = min(p, 1.5)
        p = max(p, -1.5)
        # both intervals are far below the floor in the test's block
        s = step_floor
        v = float(q)  # |q| <= 3: the level is the code itself
        x = p + v * s
        ring[write] = x
        write = (write + 1) & 63
        count += 1
        out.append(f32(x))
    return out

def codes(n):
    # the test's code pattern: a fixed walk over -3..3
    return [((i * 5 + (i // 7)) % 7) - 3 for i in range(n)]

if __name__ == '__main__':
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    exact = channel_c(codes(n), 0.02)
    single = channel_c(codes(n), struct.unpack('<f', struct.pack('<f', 0.02))[0])
    diffs = [i for i in range(n) if f32bits(exact[i]) != f32bits(single[i])]
    print('first differing sample', diffs[:10], len(diffs))
    for i in [0, 1, 2, 3, 10, 100] + diffs[:4] + [n - 1]:
        print(i, hex(f32bits(exact[i])), exact[i], hex(f32bits(single[i])), single[i])
