#!/usr/bin/env python3
"""A real SMTP server for the mail memo's tests (aiosmtpd) on 127.0.0.1.

usage: smtp_sink.py PORT FOLDER [CERT KEY]

Every message it takes is parsed with Python's email package and written to
FOLDER/mailN.json: the envelope, the raw header names and the decoded subject,
display name, addresses and body (also as email.policy.default decodes it).
Recipients whose address starts with "unknown@" are refused with 550, as a server
does for a mailbox it does not have. A message with a line longer than the 998 bytes
SMTP allows is refused with "500 Line too long", as strict servers do.
Recipients whose address starts with "slowrcpt@" get their answer to RCPT 3 s late,
and messages to "slowdata@" addresses theirs to the end of the data (the message is
taken, then answered 3 s late); the file FOLDER/held appears when such a wait starts.
With CERT and KEY it offers STARTTLS with that certificate (self-signed, as on many
office servers) and records whether each message came over TLS.
Prints READY once it listens; runs until killed.
"""
import asyncio
import email
import email.policy
import ssl
import email.header
import email.utils
import json
import os
import re
import sys
import time

from aiosmtpd.controller import Controller


def jis_ms(data):
    """ISO-2022-JP as Japanese mail readers read it: JIS X 0208 rows (with the NEC
    rows CP932 keeps there) and half-width katakana after ESC ( I."""
    out, mode, i = [], "ascii", 0
    while i < len(data):
        if data[i] == 0x1B:
            seq = bytes(data[i:i + 3])
            mode = {b"\x1b$B": "kanji", b"\x1b$@": "kanji", b"\x1b(I": "kana",
                    b"\x1b(B": "ascii", b"\x1b(J": "ascii"}[seq]
            i += 3
        elif mode == "kanji":
            j1, j2 = data[i], data[i + 1]
            s1 = ((j1 - 0x21) >> 1) + 0x81
            if s1 > 0x9F:
                s1 += 0x40
            if j1 & 1:
                s2 = j2 + 0x1F + (1 if j2 + 0x1F >= 0x7F else 0)
            else:
                s2 = j2 + 0x7E
            out.append(bytes([s1, s2]).decode("cp932"))
            i += 2
        elif mode == "kana":
            out.append(bytes([data[i] + 0x80]).decode("cp932"))
            i += 1
        else:
            out.append(chr(data[i]))
            i += 1
    return "".join(out)


def header_text(raw):
    parts = []
    for chunk, charset in email.header.decode_header(raw):
        if isinstance(chunk, str):
            parts.append(chunk)
        elif charset and charset.lower() == "iso-2022-jp":
            parts.append(jis_ms(chunk))
        else:
            parts.append(chunk.decode(charset or "ascii"))
    return "".join(parts)


def describe(envelope):
    raw = envelope.original_content
    msg = email.message_from_bytes(raw)
    unfold = lambda v: re.sub(r"\r?\n[ \t]", " ", v or "")
    name, address = email.utils.parseaddr(unfold(msg["From"]))
    payload = msg.get_payload(decode=True)
    try:
        strict = payload.decode("iso2022_jp")
    except UnicodeDecodeError:
        strict = None
    modern = email.message_from_bytes(raw, policy=email.policy.default)
    try:
        body_default = modern.get_content()
    except (UnicodeDecodeError, LookupError):
        body_default = None
    return {
        "message_id": msg["Message-ID"],
        "date_count": len(msg.get_all("Date") or []),
        "date_iso": email.utils.parsedate_to_datetime(msg["Date"]).isoformat()
        if msg["Date"] else None,
        "subject_raw": msg["Subject"],
        "transfer_encoding": msg["Content-Transfer-Encoding"],
        "body_default": body_default,
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "header_names": list(msg.keys()),
        "subject": header_text(unfold(msg["Subject"])),
        "from_name": header_text(name),
        "from_address": address,
        "to": email.utils.parseaddr(unfold(msg["To"]))[1],
        "x_mailer": msg["X-Mailer"],
        "content_type": msg.get_content_type(),
        "charset": msg.get_content_charset(),
        "seven_bit": all(b < 0x80 for b in raw),
        "body": jis_ms(payload),
        "strict_body": strict,
        "max_header_line": max(len(l) for l in raw.split(b"\r\n\r\n")[0].split(b"\r\n")),
    }


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def hold(self):
        with open(os.path.join(self.folder, "held"), "w") as f:
            f.write("held\n")
        return asyncio.sleep(3)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("slowrcpt@"):
            await self.hold()
        if address.startswith("unknown@"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(len(line) > 998 for line in envelope.original_content.split(b"\r\n")):
            return "500 Line too long"
        self.count += 1
        path = os.path.join(self.folder, "mail%d.json" % self.count)
        described = describe(envelope)
        described["tls"] = session.ssl is not None
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(described, f, ensure_ascii=False)
        os.rename(path + ".tmp", path)
        if any(a.startswith("slowdata@") for a in envelope.rcpt_tos):
            await self.hold()
        return "250 Message accepted"


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    extra = {}
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        extra["tls_context"] = context
    controller = Controller(Sink(folder), hostname="127.0.0.1", port=port, **extra)
    controller.start()
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
