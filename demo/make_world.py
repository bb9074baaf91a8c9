#!/usr/bin/env python3
"""Writes the demo world into a fresh folder from the UTF-8 sources beside
this file: the music site's pages and files (GBK), the songs (MP3 tones by
sox and lame) and their lyrics (GBK), the metadata server's fixture, the
server description with its ad cabinet, the nginx configuration and the
program's home. Rule file and navigation are left as UTF-8 ("*.utf8") for
psrcodec to scramble.

    make_world.py <world folder> <http port> <dg port> <krs port>
                  <recv udp port> <krs recv udp port>
"""

import hashlib
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SONGS_PER_PAGE = 3


def gbk(text):
    return text.encode("gbk")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def source(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def without_comments(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith(";"))


def mikey(song, singer):
    """The key the program gives a song: SHA-1 over the upper-case hex
    SHA-1 digests of its GBK name and singer."""
    text = "".join(hashlib.sha1(gbk(v)).hexdigest().upper() for v in (song, singer))
    return hashlib.sha1(text.encode("ascii")).hexdigest().upper()


def read_songs():
    songs = []
    for line in source("songs.tsv").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        where, category, name, singer, hz, lyric = line.split("\t")
        songs.append(dict(where=where, category=category, name=name, singer=singer,
                          hz=int(hz), lyric=lyric.split("/"), id="s%02d" % (len(songs) + 1)))
    return songs


def make_mp3(song, folder, scratch):
    # 7 s at 320 kbit/s: past the 200 KB below which a site's check of a
    # song's link takes it for no song.
    wav = os.path.join(scratch, song["id"] + ".wav")
    mp3 = os.path.join(folder, song["id"] + ".mp3")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "7",
                    "sine", str(song["hz"]), "fade", "0.2", "7", "0.5", "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet", "--cbr", "-b", "320", wav, mp3], check=True)
    os.remove(wav)
    return os.path.getsize(mp3)


def lrc(song):
    lines = ["[ti:%s]" % song["name"], "[ar:%s]" % song["singer"]]
    for i, text in enumerate(song["lyric"]):
        lines.append("[00:%02d.00]%s" % (i * 2, text))
    return gbk("\r\n".join(lines) + "\r\n")


def page(title, body):
    return gbk('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gbk">'
               "<title>%s</title></head><body>\n%s\n</body></html>\n" % (title, body))


def song_list(base, songs):
    return "\n".join('<li class="song"><a href="%s/song/%s.html">%s</a><b>%s</b></li>'
                     % (base, s["id"], s["name"], s["singer"]) for s in songs)


def main():
    world, http_port, dg_port, krs_port, recv_port, krs_recv_port = sys.argv[1:7]
    world = os.path.abspath(world)
    base = "http://127.0.0.1:%s" % http_port
    www = os.path.join(world, "www")
    home = os.path.join(world, "home")
    scratch = os.path.join(world, "scratch")
    os.makedirs(scratch, exist_ok=True)
    songs = read_songs()

    # Files and lyrics, each once; both mirrors of a song name the same file.
    os.makedirs(os.path.join(www, "files"), exist_ok=True)
    for s in songs:
        s["bytes"] = make_mp3(s, os.path.join(www, "files"), scratch)
        write(os.path.join(www, "lyrics", s["id"] + ".lrc"), lrc(s))

    # The site: categories, song lists over pages, song pages with a main
    # link, a mirror and a lyric, download pages, search pages by song and by
    # singer.
    site = [s for s in songs if s["where"] == "site"]
    categories = []
    for s in site:
        if s["category"] not in categories:
            categories.append(s["category"])
    index = []
    for c, category in enumerate(categories):
        members = [s for s in site if s["category"] == category]
        pages = [members[i:i + SONGS_PER_PAGE] for i in range(0, len(members), SONGS_PER_PAGE)]
        for p, chunk in enumerate(pages):
            body = song_list(base, chunk)
            if p + 1 < len(pages):
                body += '\n<a class="next" href="%s/cat/c%d-%d.html">下一页</a>' % (base, c, p + 2)
            write(os.path.join(www, "cat", "c%d-%d.html" % (c, p + 1)), page(category, body))
        index.append('<a class="cat" href="%s/cat/c%d-1.html">%s</a>' % (base, c, category))
    index.append('<a class="search" href="%s/search/index.html">Search</a>' % base)
    write(os.path.join(www, "index.html"), page("演示音乐网", "\n".join(index)))
    write(os.path.join(www, "search", "index.html"), page("搜索", "歌曲或歌手"))
    write(os.path.join(www, "search", "none.html"), page("搜索", "没有找到"))
    for s in site:
        kb = (s["bytes"] + 1023) // 1024
        links = "\n".join('<mirror href="%s/dl/%s-%s.html" kb="%d" fmt="mp3">%s</mirror>'
                          % (base, s["id"], m, kb, label) for m, label in (("a", "主链接"), ("b", "镜像")))
        links += '\n<lyric href="%s/dl/%s-lrc.html" fmt="lrc">歌词</lyric>' % (base, s["id"])
        write(os.path.join(www, "song", s["id"] + ".html"), page(s["name"], links))
        for m in ("a", "b"):
            write(os.path.join(www, "dl", "%s-%s.html" % (s["id"], m)),
                  page(s["name"], "<url>%s/files/%s/%s.mp3</url>" % (base, m, s["id"])))
        write(os.path.join(www, "dl", "%s-lrc.html" % s["id"]),
              page(s["name"], "<url>%s/lyrics/%s.lrc</url>" % (base, s["id"])))
    for kind, field in (("song", "name"), ("singer", "singer")):
        for value in sorted({s[field] for s in site}):
            hits = [s for s in site if s[field] == value]
            path = os.path.join(www.encode(), b"search", kind.encode(), gbk(value) + b".html")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(page(value, song_list(base, hits)))

    # Rule-file upgrades answer the same version: nothing restarts.
    rules = without_comments(source("site.ini")).replace("@BASE@", base)
    write(os.path.join(world, "site.psr.utf8"), rules)
    write(os.path.join(world, "navigate_quaverly.utf8"), without_comments(source("navigate_quaverly.ini")))

    # The metadata server: sub-categories of "Top", their songs, properties
    # and download points on the site's server.
    server = [s for s in songs if s["where"] == "server"]
    fixture = ["pagesize\t30", "lastupdate\t1700000000"]
    order = {}
    for s in server:
        if s["category"] not in order:
            order[s["category"]] = len(order) + 1
            fixture.append("guide\tdemo.server\tTop\t%d\t%s\t2" % (order[s["category"]], s["category"]))
    for i, s in enumerate(server):
        key = mikey(s["name"], s["singer"])
        fixture.append("item\tdemo.server\t%s\t%d\t%s" % (s["category"], i + 1, key))
        fixture += ["prop\t%s\tSongName\t%s" % (key, s["name"]),
                    "prop\t%s\tSingerName\t%s" % (key, s["singer"]),
                    "prop\t%s\tDiscName\t%s" % (key, "演示专辑"),
                    "dp\t%s\tSongDownloadURL\t%d\tmp3\t%s/files/a/%s.mp3"
                    % (key, (s["bytes"] + 1023) // 1024, base, s["id"]),
                    "dp\t%s\tLyricDownloadURL\t1\tlrc\t%s/lyrics/%s.lrc" % (key, base, s["id"])]
    write(os.path.join(world, "krs_content.tsv"), gbk("\n".join(fixture) + "\n"))

    # The ad: a cabinet of "ad.xml" and its picture, put in "ad" by the
    # server-file updates.
    ad = os.path.join(scratch, "ad")
    os.makedirs(ad, exist_ok=True)
    write(os.path.join(ad, "banner.png"), banner_png())
    write(os.path.join(ad, "ad.xml"),
          '<?xml version="1.0" encoding="GBK"?>\n<ads><ad type="picture" region="500" interval="30">'
          '<item display="ad/banner.png" url="%s/index.html" interval="30"/></ad></ads>\n' % base)
    cab = os.path.join(www, "svrfileman", "ad.cab")
    os.makedirs(os.path.dirname(cab), exist_ok=True)
    subprocess.run(["gcab", "-c", "-n", cab, os.path.join(ad, "ad.xml"), os.path.join(ad, "banner.png")],
                   check=True)
    write(os.path.join(www, "svrfileman", "svrdescfile_quaverly.ini"),
          "[HeaderSection]\r\nDownloadItemNum=1\r\n[DownloadItem1]\r\nIdentify=AdPackage\r\n"
          "URL=%s/svrfileman/ad.cab\r\nLocalFileName=ad.cab\r\nTargetDir=..\\ad\r\nCurVersion=1\r\n" % base)

    # The program's home.
    values = {"@DG_PORT@": dg_port, "@KRS_PORT@": krs_port, "@RECV_UDP_PORT@": recv_port,
              "@KRS_RECV_PORT@": krs_recv_port, "@HTTP_PORT@": http_port, "@DEMO@": world}
    cfg = without_comments(source("AppManager.dat.in"))
    for k, v in values.items():
        cfg = cfg.replace(k, v)
    write(os.path.join(home, "cfg", "AppManager.dat"), gbk(cfg.replace("\n", "\r\n")))
    # The search box's word lists: the site's names, and a few more that
    # share their first letters.
    for name, field, extra in (("songlist.dic", "name", ["Lindy Hop", "Linger", "Line Dance"]),
                               ("singerlist.dic", "singer", ["Lin Hai"])):
        words = sorted({s[field] for s in songs}) + extra
        write(os.path.join(home, "dic", name), gbk("\r\n".join(words) + "\r\n"))
    for folder in ("Parser", "music", "ad"):
        os.makedirs(os.path.join(home if folder != "music" else world, folder), exist_ok=True)
    os.makedirs(os.path.join(world, "usb-stick"), exist_ok=True)

    # The answers the end-to-end test checks against.
    with open(os.path.join(world, "songs.txt"), "w", encoding="utf-8") as f:
        for s in songs:
            f.write("\t".join([s["id"], s["where"], s["category"], s["name"], s["singer"],
                               mikey(s["name"], s["singer"]), s["lyric"][0]]) + "\n")
    shutil.rmtree(scratch)


def banner_png():
    """A 200x40 two-colour banner, written without an image library."""
    import struct
    import zlib
    width, height = 200, 40
    rows = b""
    for y in range(height):
        row = b"\x00"
        for x in range(width):
            row += b"\x30\x70\xc0" if (x // 20 + y // 20) % 2 else b"\xf0\xc0\x30"
        rows += row

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    main()
