"""Random damage for the readers' fuzz loops: every reader of outside input must end each damaged
text in a value or a clean ValueError, never a crash, a hang or a huge allocation.

`mutate` damages the structure of a text message (cuts, lost and repeated spans, lines out of
order, tokens of the format in the wrong place); `edit_characters` damages single characters and
inserts long runs, for readers whose grammar lives in the characters (JSON, XML)."""


def mutate(rng, text, tokens, max_edits=4):
    """`text` after one to `max_edits` random edits: a truncation, a deleted, repeated or
    duplicated span, a token of the format inserted, a character replaced by any character of the
    first planes, two lines swapped or all lines shuffled."""
    for _ in range(rng.randint(1, max_edits)):
        kind = rng.randrange(8)
        i = rng.randrange(len(text) + 1)
        if kind == 0:
            text = text[:i]
        elif kind == 1:
            text = text[:i] + text[i + rng.randint(1, 40) :]
        elif kind == 2:
            text = text[:i] + rng.choice(tokens) + text[i:]
        elif kind == 3:
            text = text[:i] + chr(rng.randrange(1, 0x3000)) + text[i + 1 :]
        elif kind == 4:
            lines = text.split("\n")
            a, b = rng.randrange(len(lines)), rng.randrange(len(lines))
            lines[a], lines[b] = lines[b], lines[a]
            text = "\n".join(lines)
        elif kind == 5:
            j = rng.randrange(len(text) + 1)
            text = text[:i] + text[min(i, j) : max(i, j)] + text[i:]
        elif kind == 6:
            j = min(len(text), i + rng.randint(1, 40))
            text = text[:i] + text[i:j] * rng.randint(2, 4) + text[j:]
        else:
            lines = text.splitlines(keepends=True)
            rng.shuffle(lines)
            text = "".join(lines)
    return text


def edit_characters(rng, text, alphabet, max_edits, max_run):
    """`text` after one to `max_edits` edits at random places: a character replaced by one of
    `alphabet`, a character deleted, or a run of up to `max_run` copies of one inserted."""
    chars = list(text)
    for _ in range(rng.randint(1, max_edits)):
        i = rng.randrange(len(chars))
        op = rng.randrange(3)
        if op == 0:
            chars[i] = rng.choice(alphabet)
        elif op == 1:
            del chars[i]
        else:
            chars.insert(i, rng.choice(alphabet) * rng.randint(1, max_run))
    return "".join(chars)
