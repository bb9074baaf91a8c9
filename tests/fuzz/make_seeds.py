#!/usr/bin/env python3
"""Writes the seeds too large or too regular to keep in seeds/: inputs nested,
chained or sized past every limit of the readers that bound them (depth,
nodes, bytes), so that each fuzz run starts from the cases that once crashed
or froze the program. run.sh calls it with <build>/fuzz-seeds and adds
<build>/fuzz-seeds/<target>/ to the target's inputs.

    tests/fuzz/make_seeds.py OUTDIR
"""
import hashlib
import os
import struct
import sys

TIME = b"2024-01-02 03:04:05"


def short_text(b):
    return bytes([len(b)]) + b


def integer(n):
    if -128 <= n <= 127:
        return b"\x02" + struct.pack("<b", n)
    if -32768 <= n <= 32767:
        return b"\x03" + struct.pack("<h", n)
    return b"\x04" + struct.pack("<i", n)


def category(path, name, children):
    """One record of "CMPersistent.dat" up to its child count."""
    flags = b"\x08\x09\x08\x09\x08\x09\x09\x08\x09\x09\x09\x09"
    return (short_text(path) + short_text(name) + flags + integer(0) + short_text(b"") +
            short_text(b"*") + integer(0) + integer(children))


def category_files():
    head = short_text(b"cpf888") + short_text(b"1.0")
    # A chain of 300 categories: past the 200 levels the tree file keeps.
    deep = head + integer(1) + b"".join(category(b"n", b"n", 1 if i < 299 else 0) for i in range(300))
    # 18,000 roots side by side: 2 MiB of a tree one level deep.
    wide = head + integer(18000) + b"".join(
        category(b"r%d" % i, b"r%d" % i + b"x" * 80, 0) for i in range(18000))
    assert len(wide) < 2 << 20
    # The note of a cut write: the tree and the list of "L" from their
    # temporaries, the notes of the songs downloaded again deleted.
    lst = hashlib.sha1(b"L").hexdigest().upper().encode()
    note = head + integer(3) + b"".join(short_text(n) + short_text(t) for n, t in (
        (b"CMPersistent.dat", b"CMPersistent.dat.tmp1_1"), (lst, lst + b".tmp2_1"),
        (b"CMReDownload.dat", b"")))
    return {"deep_chain": b"\x01" + deep, "wide": b"\x01" + wide, "cut_write_note": b"\x08" + note}


def offline_line(key, parent, caption, data=b"NULL"):
    return b"--".join([key, parent, caption, data, TIME]) + b"\r\n"


def offline_cache():
    def chain(levels):
        s = offline_line(b"%%A%%K", b"NULL", b"K")
        parent = b"%%A%%K"
        for i in range(levels):
            key = b"n%d" % i
            s += offline_line(key, parent, b"c%d" % i, b"s1" if i == levels - 1 else b"NULL")
            parent = key
        return s + b"\0" + b"song--singer--00112233445566778899AABBCCDDEEFF00112233--MI_Music\r\n"
    def siblings(count, prefix):
        s = offline_line(b"%%A%%K", b"NULL", b"K")
        for i in range(count):
            s += offline_line(prefix + b"c%d" % i, b"%%A%%K", b"c%d" % i, b"s1" if i % 1000 == 0 else b"NULL")
        return s + b"\0" + b"song--singer--00112233445566778899AABBCCDDEEFF00112233--MI_Music\r\n"
    wide = siblings(20000, b"qvsite$$")
    prefixed = siblings(10000, b"qvsite$$" + b"p" * 120)
    assert len(wide) < 2 << 20 and len(prefixed) < 2 << 20
    return {
        # 6,000 levels (183 KB once overflowed the stack); 200 load, and
        # placed below a server category they reach past what a save keeps.
        "chain_6000": chain(6000),
        "chain_200": chain(200),
        "names_itself": offline_line(b"%%A%%K", b"NULL", b"K") + offline_line(b"%%A%%K", b"%%A%%K", b"K"),
        # Categories side by side under one parent (once each added after a
        # walk of all its earlier children), plain and with long shared keys.
        "siblings_20000": wide,
        "siblings_10000_long_prefix": prefixed,
    }


def ini_file():
    def fill(unit):
        s, i = b"", 0
        while len(s) + len(unit(i)) <= 65536:
            s += unit(i)
            i += 1
        return s
    # Read and rewritten key by key: each write once sent the next read
    # through an index of every line (5,458 sections took 131 s).
    return {
        "sections_64k": fill(lambda i: b"[%d]\nK=1\n" % i),
        "keys_of_one_section_64k": b"[S]\r\n" + fill(lambda i: b"Key%d=%d\r\n" % (i, i)),
    }


def svr_description():
    items = 40
    desc = b"[HeaderSection]\r\nDownloadItemNum=%d\r\n" % items + b"".join(
        b"[DownloadItem%d]\r\nIdentify=Item%d\r\nURL=http://127.0.0.1:1/f%d\r\nLocalFileName=f%d.txt\r\n"
        b"TargetDir=dic\r\nCurVersion=2\r\n" % (i + 1, i, i, i) for i in range(items))
    loc = b"".join(b"[Old%d]\r\nCurVersion=1\r\n" % i for i in range(1000)) + b"".join(
        b"[item%d]\r\nCurVersion=1\r\nStale=x\r\n" % i for i in range(0, items, 3))
    # More items than are put in place, against a versions file of 1,000
    # sections that each recorded version once read and indexed whole (the
    # target reads the file back after each item, so a larger one makes each
    # run take seconds; the benchmark takes 5,000).
    return {"items_against_1000_sections": desc + b"\0" + loc}


def nav_config():
    head = b"[System]\nConfigurationName=ConfigTree\n"
    chain = head + b"[Root]\nCaption=C\nChild1=S1\n" + b"".join(
        b"[S%d]\nCaption=C\nChild1=S%d\n" % (i, i + 1) for i in range(1, 20001))
    fan = head + b"[Root]\nCaption=R\nChild1=L1\nChild2=R1\n" + b"".join(
        b"[%s%d]\nCaption=%s\nChild1=L%d\nChild2=R%d\n" % (side, i, side, i + 1, i + 1)
        for i in range(1, 41) for side in (b"L", b"R"))
    # Long captions down a long chain: keys of megabytes.
    keys = head + b"[Root]\nCaption=C\nChild1=S1\n" + b"".join(
        b"[S%d]\nCaption=%s\nCategoryType=%s\nChild1=S%d\nMetaInfo1=s--t--00112233445566778899AABBCCDDEEFF00112233\n"
        % (i, b"k" * 4000, b"METAINFO" if i == 250 else b"STATIC", i + 1) for i in range(1, 251))
    return {
        # 67 bytes that once recursed until the stack overflowed.
        "root_names_itself": head + b"[Root]\nChild1=Root\nCaption=R\n",
        "loop_of_two": head + b"[Root]\nCaption=A\nChild1=B\n[B]\nCategoryType=DYNAMIC\nCaption=B\nChild1=root\n",
        "chain_20000": chain,
        "fan_out": fan,
        "long_keys": keys,
    }


def lyric():
    line = b"[00:01.00]la la la la la la la la la la la la\r\n"
    big = line * ((2 << 20) // len(line) + 1)
    # 40,000 tags, eight to a line: once 0.96 s of sorted inserts.
    tags = b"".join(b"".join(b"[%02d:%02d.%02d]" % (t // 6000 % 100, t // 100 % 60, t % 100)
                             for t in range(i, i + 8)) + b"words\r\n" for i in range(0, 40000, 8))
    # Just under 1 MiB: many tags in front of one long text (each tag once
    # held a copy of it: gigabytes), one tag and a long text, lines of fifty
    # tags, tiny tags, long ID tags, ID tags that never close (once searched
    # back over the whole text, tag by tag), many short lines.
    size = 1040000
    words = (b"la la \xce\xd2\xc3\xc7\xb5\xc4\xb8\xe8 " * (size // 10 + 1))
    many = b"".join(b"[%02d:%02d.%02d]" % (t // 6000, t // 100 % 60, t % 100) for t in range(10000))
    fifty = b"[01:00.00]" * 50 + words[:498] + b"\r\n"
    return {"over_1mib": big[:(2 << 20) + 1], "forty_thousand_tags": tags,
            "tags_then_long_text": many + words[:size - len(many)] + b"\r\n",
            "one_tag_long_text": b"[00:01.00]" + words[:size - 12] + b"\r\n",
            "lines_of_fifty_tags": fifty * (size // len(fifty)),
            "tiny_tags": b"[:]" * (size // 3) + b"x",
            "long_id_tags": b"[ti:" + words[:size // 2] + b"]\r\n[ar:" + words[:size // 2 - 40]
            + b"]\r\n[00:01.00]a\r\n",
            "unclosed_id_tags": b"[ar:[ti:[al:[by:[offset:1\r\n" * (size // 27),
            "short_lines": b"x\n" * (size // 2)}


def ad_xml():
    deep = b"<ads>" + b"<x>" * 100000 + b"</x>" * 100000 + b"</ads>"
    ad = b'<ad type="picture" regionGroup="1" interval="1"><item display="a.gif" url="u" interval="2"/></ad>'
    many = b"<ads>" + ad * ((2 << 20) // len(ad) - 1) + b"</ads>"
    return {"deep_nesting": deep, "two_mib_of_ads": many}


def square_time_shapes():
    """Ad files and lyrics that once took the square of their size: an ad of
    100,000 attributes (1.1 MB, 17 s at start-up) and one of 90,000 under
    1 MiB, an entity of 400 attributes used 10,000 times, namespaces
    declared 2,000 deep, an attribute list of 2,000, and 256 KiB of ads of
    64 attributes, the most an element may have (the benchmark takes 1 MiB);
    a declaration of 1,100 characters naming GBK, a GBK comment and one
    element of 100,000 attributes in 930 KB, which went to the XML reader
    unchecked (18-80 s); a lyric of one timed line and then "[offset:"
    without a number to 1 MiB."""
    def attributes(n):
        return b"".join(b' a%d="1"' % i for i in range(n))
    item = b'<item display="ad/a.gif" url="http://ads.example/1"/>'
    def ad(n):
        return b'<ad type="text" region="1" interval="1"' + attributes(n) + b">" + item + b"</ad>"
    wide = ad(61)
    long_declaration = b"<?xml version='1.0' encoding='GBK'" + b" " * 1064 + b"?>"
    return {
        "fuzz_ad_xml": {
            "ad_of_100000_attributes": b"<ads>" + ad(100000) + b"</ads>",
            "ad_of_90000_attributes": b"<ads>" + ad(90000) + b"</ads>",
            "entity_used_10000_times": b"<!DOCTYPE ads [<!ENTITY e '<x" + attributes(400) + b"/>'>]><ads>"
            + b"&e;" * 10000 + b"</ads>",
            "namespaces_nested_2000": b"<ads>" + b"".join(b"<x xmlns:p%d='u'>" % i for i in range(2000))
            + b"</x>" * 2000 + b"</ads>",
            "attribute_list_of_2000": b"<!DOCTYPE ads [<!ATTLIST ad"
            + b"".join(b" a%d CDATA 'x'" % i for i in range(2000)) + b">]><ads/>",
            "ads_of_64_attributes_to_256_kib": b"<ads>" + wide * ((256 << 10) // len(wide)) + b"</ads>",
            "declaration_of_1100_naming_gbk_over_100000_attributes": long_declaration
            + b"<!-- \xd2\xf4\xc0\xd6 --><ads><ad type='text' region='1' interval='1'"
            + b"".join(b" a%x=''" % i for i in range(100000)) + b">" + item + b"</ad></ads>",
        },
        "fuzz_lyric": {
            "offset_tags_without_number": b"[00:01.00]a\r\n" + b"[offset:" * (1040000 // 8),
        },
    }


def scramble_rule_text(text):
    """A rule file's stored form: each line with its "\n" as "%08x" groups, the
    byte (signed) in bits 12..19, fixed filler around it."""
    out = []
    for i, line in enumerate(text.splitlines(keepends=True)):
        groups = []
        for k, b in enumerate(line):
            signed = b - 256 if b >= 128 else b
            hi, lo = (i * 37 + k) % 4095, (i * 101 + k * 7) % 4095
            groups.append(b"%08x" % ((hi * 1048576 + signed * 4096 + lo) % (1 << 32)))
        out.append(b"".join(groups) + b"\n")
    return b"".join(out)


def rule_file():
    head = (b"[System]\nSiteIdentify=F\nVersion=1\nRootNode=R\n"
            b"[R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n")

    def keys(size):
        s, i = head + b"[Keys]\n", 0
        while len(s) < size:
            s += b"Key%07d=value %d\n" % (i, i)
            i += 1
        return s

    def sections(size):
        s, i = head, 0
        while len(s) < size:
            s += b"[S%07d]\nK=%d\n" % (i, i)
            i += 1
        return s

    # Names ending alike share one bucket of a section's value map (by their
    # last byte) and of the section index (by their last three).
    def crowded_keys(count):
        return head + b"[Keys]\n" + b"".join(b"k%dx=1\n" % i for i in range(count))

    def crowded_sections(count):
        return head + b"".join(b"[S%dxyz]\nk=1\n" % i for i in range(count))

    # Byte 0: 0x0a a plain ".cfg" file, exported and read back; 0x07 plain
    # text the harness scrambles as the server sends it, exported, read back
    # and offered as an upgrade. Each of these once loaded in time that grew
    # with the square of its size (512 KiB of keys: 84 s).
    seeds = {}
    for kib in (64, 128, 256, 512):
        seeds["keys_%dk_cfg" % kib] = b"\x0a" + keys(kib * 1024)
    seeds["sections_512k_cfg"] = b"\x0a" + sections(512 * 1024)
    for kib in (32, 64, 128, 256):
        seeds["keys_%dk_scrambled" % kib] = b"\x07" + keys(kib * 1024)
    # At and just past the bounds of 256 sections (two in the head) and 256
    # keys a section, stored scrambled and offered as an upgrade.
    seeds["sections_at_bound"] = b"\x06" + scramble_rule_text(crowded_sections(254))
    seeds["sections_past_bound"] = b"\x06" + scramble_rule_text(crowded_sections(255))
    seeds["keys_at_bound_cfg"] = b"\x0e" + crowded_keys(256)
    seeds["keys_past_bound_cfg"] = b"\x0e" + crowded_keys(257)
    # An upgrade whole and cut short as a dropped connection leaves it: in a
    # group, between the groups of a line, before a stored line's real break
    # and right after it. All but the whole one keep the local file.
    tree = (b"[System]\nSiteIdentify=F\nVersion=4\nRootNode=R\n"
            b"[R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n"
            b"GuideURL=http://x.example/\nChild0=C\n"
            b"[C]\nRuntimeNodeName=c\nNodeGenerateType=Normal\nRegEx=<a>\nRegion=n\n"
            b"Action=Expand\n")
    stored = scramble_rule_text(tree)
    line_end = stored.index(b"\n", len(stored) // 2)
    seeds["upgrade_whole"] = b"\x06" + stored
    seeds["upgrade_cut_mid_line"] = b"\x06" + stored[:line_end - 8 * 5]
    seeds["upgrade_cut_mid_group"] = b"\x06" + stored[:line_end - 8 * 5 - 3]
    seeds["upgrade_cut_before_break"] = b"\x06" + stored[:line_end]
    seeds["upgrade_cut_after_break"] = b"\x06" + stored[:line_end + 1]
    # A node kind in a section 64 parts deep, its path the 255 characters by
    # which the heap opens a section again; then one 67 parts deep, past it.
    def deep(parts):
        return b"\\".join(bytes([97 + i % 26]) * 3 for i in range(parts))
    at, past = deep(64), deep(67)
    deep_tree = (b"[System]\nSiteIdentify=F\nVersion=1\nRootNode=R\n"
                 b"[R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n"
                 b"GuideURL=http://x.example/\nChild0=" + at + b"\n"
                 b"[" + at + b"]\nRuntimeNodeName=d\nNodeGenerateType=Normal\nRegEx=<a>\n"
                 b"Region=n\nAction=Expand\n")
    seeds["deep_section_cfg"] = b"\x0a" + deep_tree
    seeds["deep_section_scrambled"] = b"\x07" + deep_tree
    seeds["deep_section_past_cfg"] = b"\x0a" + deep_tree + b"[" + past + b"]\nk=1\n"
    seeds["deep_section_past_scrambled"] = b"\x03" + deep_tree + b"[" + past + b"]\nk=1\n"
    return seeds


def crc32c(data):
    """CRC-32C (Castagnoli), as kitholm's CRC32C."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def metadata_store():
    """Start snapshots of the fuzz target's folder ("LocDir1", stamped 1 to 6)
    with a right checksum, claiming more entries than their bytes can hold
    (zero bytes follow the count, one for each entry claimed): the reader
    reserved the claimed entries, 104 bytes each, before it looked."""
    def mi_text(b):
        return b"\x06" + bytes([len(b)]) + b

    def claiming(count):
        body = (mi_text(b"QVLocDirSnapshot") + integer(3) + mi_text(b"LocDir1") +
                b"".join(struct.pack("<q", n) for n in range(1, 7)) + integer(count) +
                bytes(count))
        return body + struct.pack("<I", crc32c(body))

    # Byte 0: a snapshot, its checksum as it stands. The first fits the
    # target's 2 MiB inputs; the second (4.2 million entries, 437 MB of them)
    # is whole only when the target is given it by name.
    fits = b"\x04" + claiming(2000000)
    assert len(fits) <= 2097153
    return {"snapshot_claiming_what_its_bytes_cannot_hold": fits,
            "snapshot_claiming_4m_entries": b"\x04" + claiming(4200000)}


def main():
    out = sys.argv[1]
    seeds = {
        "fuzz_category_files": category_files(),
        "fuzz_offline_cache": offline_cache(),
        "fuzz_ini_file": ini_file(),
        "fuzz_svr_description": svr_description(),
        "fuzz_nav_config": nav_config(),
        "fuzz_lyric": lyric(),
        "fuzz_ad_xml": ad_xml(),
        "fuzz_rule_file": rule_file(),
        "fuzz_metadata_store": metadata_store(),
    }
    for target, files in square_time_shapes().items():
        seeds[target].update(files)
    for target, files in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
