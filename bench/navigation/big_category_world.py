#!/usr/bin/env python3
"""Adds one big category to the demo site: "大类" of QV_BIG_SONGS songs
(default 10000) over pages of QV_BIG_PAGE songs (default 100), listed first
on the site's index. Run by scripts/demo.sh --world-hook once the world is
written:

    big_category_world.py <world folder> <site address>

The songs are only listed: none has a song page, as a category's list needs
none until a song is downloaded.
"""

import os
import sys

CATEGORY = "大类"


def gbk(text):
    return text.encode("gbk")


def main():
    world, base = sys.argv[1:3]
    songs = int(os.environ.get("QV_BIG_SONGS", "10000"))
    per_page = int(os.environ.get("QV_BIG_PAGE", "100"))
    www = os.path.join(world, "www")
    pages = (songs + per_page - 1) // per_page
    for p in range(pages):
        first = p * per_page
        rows = ['<li class="song"><a href="%s/song/big%d.html">大歌%05d</a><b>歌手%03d</b></li>'
                % (base, i, i, i % 500) for i in range(first, min(songs, first + per_page))]
        if p + 1 < pages:
            rows.append('<a class="next" href="%s/cat/big-%d.html">下一页</a>' % (base, p + 2))
        body = ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gbk">'
                "<title>%s</title></head><body>\n%s\n</body></html>\n" % (CATEGORY, "\n".join(rows)))
        with open(os.path.join(www, "cat", "big-%d.html" % (p + 1)), "wb") as f:
            f.write(gbk(body))
    index = os.path.join(www, "index.html")
    with open(index, "rb") as f:
        text = f.read()
    link = gbk('<a class="cat" href="%s/cat/big-1.html">%s</a>\n' % (base, CATEGORY))
    mark = b'<a class="cat"'
    at = text.index(mark)
    with open(index, "wb") as f:
        f.write(text[:at] + link + text[at:])


if __name__ == "__main__":
    main()
