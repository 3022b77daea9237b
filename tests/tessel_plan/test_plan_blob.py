"""The "PLN0" blob and file: the layout read back with struct; save ->
restore -> save and dump byte-identical; restored plans render as the saved
one; the corruption table (refused, or accepted with identical renders);
stored caches used while the tag is ours and re-rendered without it; hostile
blobs and files refused in a subprocess, never a crash or an abort; files of
2^31 bytes and more read; paths that name no regular file refused without
being opened."""

import json
import os
import struct

import numpy as np
import pytest

from _plan_scenes import TAG, make_blob, parse_blob, scene_table, text
from zelkor.tessel_compose import Segment, bpsk, tone
from zelkor.tessel_plan import Plan, PlanFromBlob, PlanFromFile

OVERRIDES = ["{}", '{"snr": 3, "seed": 99}', '{"gains": [-1, 2, 0.5], "phases": [0.3, 0, 1], "snr": -2}']


@pytest.fixture(scope="module")
def saved():
    """A three-entry plan over a shared floor, two segments, and its blob."""
    spec = text([Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.05, level=-6), num_samples=3000,
                             off_samples=(100, 400), repeats=2),
                 Segment(type="qpsk", snr=7, sps=2, seed=5, num_samples=1500, delay_samples=40)])
    p = Plan(spec)
    return spec, p, p.save()


def renders(p, texts=OVERRIDES):
    return [p.render(t) for t in texts if p.n_sources() == 3 or "gains" not in t]


def same(p, q):
    return all(np.array_equal(a, b) for a, b in zip(renders(p), renders(q)))


def test_layout(saved):
    spec, p, b = saved
    magic, version, one, zero, tag, L = struct.unpack_from("<4sHBBQQ", b, 0)
    assert (magic, version, one, zero, tag, L) == (b"PLN0", 1, 1, 0, TAG, len(spec.encode()))
    assert b[24:24 + L] == spec.encode()
    (E,) = struct.unpack_from("<Q", b, 24 + L)
    assert E == p.n_sources() == 3
    ns = [3000, 3000, 1500]
    at = 32 + L
    for n in ns:
        assert struct.unpack_from("<Q", b, at) == (n,)
        at += 8 + 8 * n
    assert len(b) == at == L + 32 + sum(8 + 8 * n for n in ns)


@pytest.mark.parametrize("name, spec", scene_table(), ids=[t[0] for t in scene_table()])
def test_round_trips_are_byte_identical(name, spec, tmp_path):
    p = Plan(spec)
    b = p.save()
    q = PlanFromBlob(b)
    assert q.save() == b and (q.length(), q.n_sources(), q.anchor_seed()) == (p.length(), p.n_sources(),
                                                                               p.anchor_seed())
    assert same(p, q)
    path = tmp_path / "plan.pln"
    p.dump(path)
    assert path.read_bytes() == b
    assert PlanFromFile(path).save() == b


def test_bytes_like_blobs_and_paths(saved, tmp_path):
    _, p, b = saved
    for blob in (b, bytearray(b), memoryview(b)):
        assert PlanFromBlob(blob).save() == b
    p.dump(str(tmp_path / "a"))
    p.dump(path=os.fsencode(tmp_path / "b"))
    for path in (str(tmp_path / "a"), os.fsencode(tmp_path / "b"), tmp_path / "a"):
        assert PlanFromFile(path).save() == b
    with pytest.raises(TypeError):
        PlanFromBlob(b.decode("latin-1"))


def put(b, off, fmt, value):
    b = bytearray(b)
    struct.pack_into(fmt, b, off, value)
    return bytes(b)


def corruptions(spec, b):
    L = len(spec.encode())
    first_n = 32 + L
    return [
        ("23 bytes", b[:23], False),
        ("cut inside the text", b[:24 + L // 2], False),
        ("cut before the entry count", b[:24 + L + 7], False),
        ("version 2", put(b, 4, "<H", 2), False),
        ("byte 6 is 0", put(b, 6, "<B", 0), False),
        ("magic", b"PLN1" + b[4:], False),
        ("L = 2^64 - 1", put(b, 16, "<Q", 2**64 - 1), False),
        ("L = 2^64 - 24", put(b, 16, "<Q", 2**64 - 24), False),
        ("empty", b"", False),
        ("byte 7 is 0xFF", put(b, 7, "<B", 0xFF), True),
        ("tag flipped", put(b, 8, "<Q", TAG ^ 1), True),
        ("E = 2^61", put(b, 24 + L, "<Q", 2**61), True),
        ("E = 0", put(b, 24 + L, "<Q", 0), True),
        ("first n = 2^61 + 1", put(b, first_n, "<Q", 2**61 + 1), True),
        ("first n = 2^64 - 1", put(b, first_n, "<Q", 2**64 - 1), True),
        ("last byte cut", b[:-1], True),
        ("entry section cut", b[:first_n + 100], True),
        ("extra bytes", b + b"\x00" * 13, True),
    ]


def test_corruption_table(saved):
    spec, p, b = saved
    for name, blob, accepted in corruptions(spec, b):
        if not accepted:
            with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
                PlanFromBlob(blob)
            continue
        q = PlanFromBlob(blob)
        assert q.save() == b, name  # the caches, stored or rendered again, are the same
        assert same(p, q), name


def test_a_file_reads_as_its_blob(saved, tmp_path):
    # The file is read in steps (its header, its text, its caches only when
    # they could be used), to the same plan, or the same refusal, as its
    # bytes restored whole.
    spec, p, b = saved
    path = tmp_path / "plan.pln"
    for name, blob, accepted in corruptions(spec, b):
        path.write_bytes(blob)
        if not accepted:
            with pytest.raises(ValueError, match="^PlanFromFile failed$"):
                PlanFromFile(path)
            continue
        q = PlanFromFile(path)
        assert q.save() == PlanFromBlob(blob).save() == b, name
    _, caches = parse_blob(b)
    path.write_bytes(make_blob(spec, [np.zeros_like(caches[0])] + caches[1:]))
    assert PlanFromFile(path).save() == PlanFromBlob(path.read_bytes()).save() != b   # the stored caches are used


@pytest.mark.no_sanitizer
def test_a_huge_file_is_judged_by_its_header(saved, tmp_path, isolated):
    # Sparse files of 5 GiB: the loader once read a whole file before its
    # 24-byte header (5 GiB of zeros: 12 s and 5 GB to refuse).  Now the
    # header and the text decide, against the file's size, whether anything
    # more is read: the process's peak of address space does not grow by
    # the file (under an 8 GB limit, which a whole read would still fit).
    # Where the header does ask for the whole file, a 3 GB limit refuses it
    # before it is read.
    spec, p, b = saved
    L = len(spec.encode())
    huge = 5 << 30

    def sparse(name, head):
        path = tmp_path / name
        with open(path, "wb") as f:
            f.truncate(huge)
            f.write(head)
        return str(path)

    read_little = [
        (sparse("zeros", b""), False),                                         # no magic
        (sparse("text-past-the-end", put(b[:24], 16, "<Q", huge)), False),     # L beyond the file
        (sparse("foreign-tag", put(b[:32 + L], 8, "<Q", TAG ^ 1)), True),      # caches not ours: the text alone
        (sparse("no-entries", put(b[:32 + L], 24 + L, "<Q", 0)), True),        # E 0: the text alone
    ]
    read_whole = [
        (sparse("text-of-zeros", put(b[:24], 16, "<Q", huge - 40)), False),    # a text of 5 GB
        (sparse("caches-past-memory", b), False),                              # sound: the caches are read
    ]
    (tmp_path / "want").write_bytes(b)
    for limit, cases in ((8 << 30, read_little), (3_000_000_000, read_whole)):
        r = isolated(f"""
            import resource
            resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
            from zelkor.tessel_plan import PlanFromFile
            want = open({str(tmp_path / "want")!r}, "rb").read()
            def vm_peak():
                for line in open("/proc/self/status"):
                    if line.startswith("VmPeak:"):
                        return int(line.split()[1]) * 1024
            for path, accepted in {cases!r}:
                before = vm_peak()
                try:
                    got = PlanFromFile(path).save() == want
                except ValueError as e:
                    got = str(e)
                print(got, vm_peak() - before < 1 << 28)
        """, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        want = [(str(True) if accepted else "PlanFromFile failed") + " True" for _, accepted in cases]
        assert r.stdout.strip().split("\n") == want


def test_stored_caches_are_used_only_with_the_tag(saved):
    spec, p, b = saved
    _, caches = parse_blob(b)
    zeroed = make_blob(spec, [np.zeros_like(caches[0])] + caches[1:])
    used = PlanFromBlob(zeroed)
    assert not np.array_equal(used.render("{}"), p.render("{}"))  # the zeroed view was used
    assert np.array_equal(used.render('{"enable": [false, true, true]}'), p.render('{"enable": [false, true, true]}'))
    assert same(PlanFromBlob(make_blob(spec, [np.zeros_like(caches[0])] + caches[1:], tag=TAG ^ 1 << 63)), p)


@pytest.mark.parametrize("stored", ["one more", "one fewer", "first of another length", "all but the last zeroed"])
def test_stored_entries_beyond_missing_or_mismatched(saved, stored):
    spec, p, b = saved
    _, c = parse_blob(b)
    if stored == "one more":
        blob = make_blob(spec, c + [np.ones(10, np.complex64)])
    elif stored == "one fewer":
        blob = make_blob(spec, c[:2])
    elif stored == "first of another length":
        blob = make_blob(spec, [c[0][:-1]] + c[1:])
    else:  # a zeroed cache of the wrong length is ignored, the others used
        blob = make_blob(spec, [np.zeros(1, np.complex64), c[1], c[2]])
    assert PlanFromBlob(blob).save() == b


def test_a_text_holding_nul_is_refused(saved):
    spec, _, b = saved
    _, c = parse_blob(b)
    with pytest.raises(ValueError, match="PlanFromBlob failed"):
        PlanFromBlob(make_blob(spec + "\x00 trailing", c))


HOSTILE = [
    ("on-time 2^61 + 1", json.dumps({"segments": [{"type": "tone", "num_samples": 2**61 + 1}]})),
    ("repeats 2^63", json.dumps({"segments": [{"type": "tone", "num_samples": 10, "repeats": 2**63}]})),
    ("generated payload of 10^15 bits",
     '{"segments": [{"type": "bits", "num_samples": 100, "payload_gen": {"kind": "dotted", "len": 1e15}}]}'),
    ("a cache of 2^40 samples", json.dumps({"segments": [{"type": "tone", "num_samples": 2**40}]})),
    ("not a scene", "[]"),
    ("deep nesting", '{"segments": [{"type": "tone", "x": ' + "[" * 5000 + "]" * 5000 + "}]}"),
]


def test_hostile_blobs_and_files_are_refused_in_a_subprocess(isolated, tmp_path):
    # each with an entry section claiming the largest count and length
    blobs = [(name, make_blob(spec, [])[:-8] + struct.pack("<QQ", 2**64 - 1, 2**64 - 1)) for name, spec in HOSTILE]
    r = isolated(f"""
        import os
        from zelkor.tessel_plan import PlanFromBlob, PlanFromFile
        for name, blob in {blobs!r}:
            for how in ("blob", "file"):
                try:
                    if how == "blob":
                        PlanFromBlob(blob)
                    else:
                        path = os.path.join({str(tmp_path)!r}, "hostile.pln")
                        with open(path, "wb") as f:
                            f.write(blob)
                        PlanFromFile(path)
                    print(name, how, "accepted")
                except ValueError as e:
                    assert str(e) in ("PlanFromBlob failed", "PlanFromFile failed"), e
        print("end")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:-1] == ["end"], r.stdout


def test_paths_that_name_no_regular_file(saved, tmp_path, isolated):
    _, p, b = saved
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    good = tmp_path / "good.pln"
    good.write_bytes(b)
    # Neither call may wait for a writer or a reader of the FIFO.
    r = isolated(f"""
        from zelkor.tessel_plan import Plan, PlanFromBlob, PlanFromFile
        p = PlanFromFile({str(good)!r})
        for path in ({str(tmp_path)!r}, {str(fifo)!r}, {str(tmp_path / "missing")!r}, {str(empty)!r}, "/dev/null"):
            try:
                PlanFromFile(path)
                print("loaded", path)
            except ValueError as e:
                print(e)
        for path in ({str(tmp_path)!r}, {str(fifo)!r}, {str(tmp_path / "no" / "such")!r}, "/dev/null"):
            try:
                p.dump(path)
                print("dumped", path)
            except OSError as e:
                print(e)
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:-1] == ["PlanFromFile failed"] * 5 + ["tessel_plan_dump failed (rc=-1)"] * 4
    assert not (tmp_path / "no").exists()


def test_dump_replaces_a_longer_file(saved, tmp_path):
    _, p, b = saved
    path = tmp_path / "plan.pln"
    path.write_bytes(b"x" * (len(b) + 1000))
    p.dump(path)
    assert path.read_bytes() == b


@pytest.mark.no_sanitizer  # 2 GiB read whole: too much for the sanitizers' shadow memory
def test_files_of_2_31_bytes_and_more_are_read(saved, tmp_path):
    # Bytes after the entry section are not examined: the blob followed by
    # a hole makes a file of 2^31 + 5 bytes (sparse on disk).
    _, p, b = saved
    path = tmp_path / "big.pln"
    with open(path, "wb") as f:
        f.write(b)
        f.truncate(2**31 + 5)
    assert os.path.getsize(path) == 2**31 + 5
    assert PlanFromFile(path).save() == b
