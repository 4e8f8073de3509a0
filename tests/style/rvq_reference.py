"""Greedy residual vector quantisation, the independent reference for tests.

usage: rvq_reference.py CODEBOOKS.f32 EMBEDDINGS.f32
Prints one line of 12 codes per embedding. Embeddings are normalised to unit
length first; every level picks the codeword nearest to the residual (float64).
"""
import sys

import numpy as np


def main():
    books = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64).reshape(12, 1024, 768)
    embs = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64).reshape(-1, 768)
    for e in embs:
        n = np.sqrt(np.sum(e * e))
        r = e / n if n > 0 else e
        codes = []
        for level in range(12):
            d = np.sum((books[level] - r) ** 2, axis=1)
            k = int(np.argmin(d))
            codes.append(k)
            r = r - books[level][k]
        print(" ".join(str(c) for c in codes))


if __name__ == "__main__":
    main()
