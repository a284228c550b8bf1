"""The generated text corpus of the compressor benchmarks."""
import os
import random


def corpus(path, size):
    """Text of words drawn with a skewed distribution, in sentences and
    lines: compresses like ordinary prose (about 3:1 with gzip -6)."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    rnd = random.Random(2026)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
    words = ["".join(rnd.choices(letters, weights, k=rnd.randint(1, 10))) for _ in range(20000)]
    ranks = [1.0 / (i + 1) for i in range(len(words))]
    with open(path, "wb") as f:
        written = 0
        while written < size:
            chunk = []
            for _ in range(2000):
                n = rnd.randint(4, 18)
                sentence = " ".join(rnd.choices(words, ranks, k=n)).capitalize()
                chunk.append(sentence + (".\n" if rnd.random() < 0.3 else ". "))
            data = "".join(chunk).encode()[: size - written]
            f.write(data)
            written += len(data)
