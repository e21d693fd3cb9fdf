#!/usr/bin/env python3
"""Writes app/resources/about/LICENSE.txt: the program's licence, then one block per library the
binary links, each closed by a line of 80 '-', an empty line, the next title and an empty line.
The long licences (Apache 2.0, LGPL) follow once each, from Debian's common-licenses."""
import sys

SEP = "-" * 80
MIT = """Permission is hereby granted, free of charge, to any person obtaining a copy of this software
and associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE."""
BSD_CONDITIONS = """Redistribution and use in source and binary forms, with or without modification, are permitted
provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice, this list of conditions
   and the following disclaimer.
2. Redistributions in binary form must reproduce the above copyright notice, this list of
   conditions and the following disclaimer in the documentation and/or other materials provided
   with the distribution."""
BSD3_EXTRA = """
3. Neither the name of the copyright holder nor the names of its contributors may be used to
   endorse or promote products derived from this software without specific prior written
   permission."""
BSD_DISCLAIMER = """
THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR
IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND
FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR
CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE
USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."""
BSD2 = BSD_CONDITIONS + "\n" + BSD_DISCLAIMER
BSD3 = BSD_CONDITIONS + BSD3_EXTRA + "\n" + BSD_DISCLAIMER
ISC = """Permission to use, copy, modify, and/or distribute this software for any purpose with or without
fee is hereby granted, provided that the above copyright notice and this permission notice appear
in all copies.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS
SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE
AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF CONTRACT, NEGLIGENCE
OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS
SOFTWARE."""
ZLIB = """This software is provided 'as-is', without any express or implied warranty. In no event will the
authors be held liable for any damages arising from the use of this software.

Permission is granted to anyone to use this software for any purpose, including commercial
applications, and to alter it and redistribute it freely, subject to the following restrictions:

1. The origin of this software must not be misrepresented; you must not claim that you wrote the
   original software. If you use this software in a product, an acknowledgment in the product
   documentation would be appreciated but is not required.
2. Altered source versions must be plainly marked as such, and must not be misrepresented as being
   the original software.
3. This notice may not be removed or altered from any source distribution."""
BSL = """Boost Software License - Version 1.0 - August 17th, 2003

Permission is hereby granted, free of charge, to any person or organization obtaining a copy of the
software and accompanying documentation covered by this license (the "Software") to use, reproduce,
display, distribute, execute, and transmit the Software, and to prepare derivative works of the
Software, and to permit third-parties to whom the Software is furnished to do so, all subject to the
following:

The copyright notices in the Software and this entire statement, including the above license grant,
this restriction and the following disclaimer, must be included in all copies of the Software, in
whole or in part, and all derivative works of the Software, unless such copies or derivative works
are solely in the form of machine-executable object code generated by a source language processor.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE, TITLE AND
NON-INFRINGEMENT. IN NO EVENT SHALL THE COPYRIGHT HOLDERS OR ANYONE DISTRIBUTING THE SOFTWARE BE
LIABLE FOR ANY DAMAGES OR OTHER LIABILITY, WHETHER IN CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE."""
SEE = "The full text of the {0} follows in the block \"{0}\" below."

ZORV = "Zorv\n\nCopyright (c) 2026 the Zorv developers\n\nMIT License\n\n" + MIT

LIBS = [
    ("Qt 6 (Qt Base, Qt SVG)", "Copyright (C) 2016-2022 The Qt Company Ltd. and other contributors.\n\n"
     "Used under the GNU Lesser General Public License version 3 (LGPL-3).\n" + SEE.format("GNU Lesser General Public License 3")),
    ("Boost 1.81 (Asio, Beast, URL)", "Copyright Boost project contributors.\n\n" + BSL),
    ("OpenSSL 3", "Copyright (c) 1998-2023 The OpenSSL Project Authors.\n\n"
     "Licensed under the Apache License, Version 2.0.\n" + SEE.format("Apache License 2.0")),
    ("libsodium", "Copyright (c) 2013-2023 Frank Denis <j at pureftpd dot org>\n\n" + ISC),
    ("xxHash", "Copyright (c) 2012-2021 Yann Collet\nAll rights reserved.\n\nBSD 2-Clause License\n\n" + BSD2),
    ("HighwayHash", "Copyright 2015-2017 Google Inc.\n\nLicensed under the Apache License, Version 2.0.\n"
     + SEE.format("Apache License 2.0")),
    ("zlib", "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler\n\n" + ZLIB),
    ("minizip", "Copyright (C) 1998-2010 Gilles Vollant, (C) 2007-2008 Even Rouault, (C) 2009-2010 Mathias Svensson\n\n" + ZLIB),
    ("liblzma (XZ Utils)", "Authors: Lasse Collin, Igor Pavlov and others.\n\nliblzma has been put into the public domain."),
    ("nlohmann/json", "Copyright (c) 2013-2022 Niels Lohmann\n\nMIT License\n\n" + MIT),
    ("{fmt}", "Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors\n\nMIT License\n\n" + MIT
     + "\n\n--- Optional exception to the license ---\n\nAs an exception, if, as a result of your compiling your source code, portions of this\n"
       "Software are embedded into a machine-executable object form of such source code, you may\n"
       "redistribute such embedded portions in such object form without including the above copyright\n"
       "and permission notices."),
    ("CLI11", "Copyright (c) 2017-2022 University of Cincinnati, developed by Henry Schreiner under NSF AWARD 1414736.\n"
     "All rights reserved.\n\nBSD 3-Clause License\n\n" + BSD3),
    ("libqrencode", "Copyright (C) 2006-2017 Kentaro Fukuchi <kentaro@fukuchi.org>\n\n"
     "Used under the GNU Lesser General Public License version 2.1 or later.\n" + SEE.format("GNU Lesser General Public License 2.1")),
    ("pugixml", "Copyright (c) 2006-2022 Arseny Kapoulkine\n\nMIT License\n\n" + MIT),
    ("toml++", "Copyright (c) Mark Gillard <mark.gillard@outlook.com.au>\n\nMIT License\n\n" + MIT),
    ("GStreamer 1.22 (core, base, good, bad plug-ins, webrtcbin)", "Copyright (C) 1999-2023 Erik Walthinsen, Wim Taymans and the GStreamer contributors.\n\n"
     "Used under the GNU Lesser General Public License version 2.1 or later.\n" + SEE.format("GNU Lesser General Public License 2.1")),
    ("libnice", "Copyright (C) 2006-2023 Collabora Ltd., Nokia Corporation and other contributors.\n\n"
     "Used under the GNU Lesser General Public License version 2.1 or later.\n" + SEE.format("GNU Lesser General Public License 2.1")),
    ("GLib and json-glib", "Copyright (C) 1995-2023 the GLib authors; (C) 2007-2023 OpenedHand Ltd., Emmanuele Bassi.\n\n"
     "Used under the GNU Lesser General Public License version 2.1 or later.\n" + SEE.format("GNU Lesser General Public License 2.1")),
    ("Adwaita icon theme (icons)", "Copyright (C) 2002-2014 the GNOME Project (Jakub Steiner, Lapo Calamandrei, Hylke Bons and others).\n\n"
     "Used under the GNU Lesser General Public License version 3 (LGPL-3), or, at your option, the Creative\n"
     "Commons Attribution-Share Alike 3.0 United States License. Attribution: \"GNOME Project\",\nhttps://www.gnome.org\n"
     + SEE.format("GNU Lesser General Public License 3")),
]
FULL = [
    ("Apache License 2.0", "/usr/share/common-licenses/Apache-2.0"),
    ("GNU Lesser General Public License 2.1", "/usr/share/common-licenses/LGPL-2.1"),
    ("GNU Lesser General Public License 3", "/usr/share/common-licenses/LGPL-3"),
    ("GNU General Public License 3", "/usr/share/common-licenses/GPL-3"),
]

def main(out):
    blocks = [(None, ZORV)] + LIBS + [(t, open(p, encoding="utf-8").read().rstrip("\n")) for t, p in FULL]
    text = ""
    for i, (title, body) in enumerate(blocks):
        if title is not None:
            text += "\n" + title + "\n\n"
        text += body.rstrip("\n") + "\n" + SEP + "\n"
    text += "\n"
    with open(out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)

main(sys.argv[1] if len(sys.argv) > 1 else "app/resources/about/LICENSE.txt")
