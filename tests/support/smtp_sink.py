"""A loopback SMTP sink for tests, run by tests/support/SmtpSink.h.

It listens on 127.0.0.1 on a port the kernel picks, prints that port on one line of stdout once
it is listening, and serves until its stdin closes (so a test process that dies takes its sink
with it) or it is killed. Each message it accepts is written to --dir as N.eml (the data after
dot-unstuffing, exactly as received) and then N.env ("from ADDR", empty for the null sender,
then one "to ADDR" line per accepted recipient); a reader takes a lone N.eml as unfinished.

Refusals, chosen per run:
  --rcpt ADDR REPLY   RCPT TO:<ADDR> is answered with REPLY (repeatable)
  --hang-up ADDR      RCPT TO:<ADDR> closes the connection without a reply (repeatable)
  --mail REPLY        every MAIL FROM is answered with REPLY
  --data REPLY        the DATA command is answered with REPLY
  --message REPLY     the end of the data is answered with REPLY and nothing is kept
A REPLY may hold several lines separated by a newline; each line carries its own code, with
'-' after the code on all but the last, as they go out unchanged.

Run with the Debian interpreter: /usr/bin/python3 smtp_sink.py --dir DIR [refusals]
"""

import argparse
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


def wire(reply):
    return "\r\n".join(reply.split("\n"))


class Handler:
    def __init__(self, args):
        self.dir = args.dir
        self.rcpt = {addr: wire(reply) for addr, reply in args.rcpt}
        self.hang_up = set(args.hang_up)
        self.mail = wire(args.mail) if args.mail else None
        self.data = wire(args.data) if args.data else None
        self.message = wire(args.message) if args.message else None
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.mail:
            return self.mail
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.hang_up:
            server.transport.abort()
            return "421 closing"  # never reaches the client: the transport is gone
        if address in self.rcpt:
            return self.rcpt[address]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.message:
            return self.message
        self.count += 1
        base = os.path.join(self.dir, str(self.count))
        write_atomically(base + ".eml", envelope.original_content)
        # The null sender is "<>" here: written as the empty address the client meant.
        sender = "" if envelope.mail_from == "<>" else envelope.mail_from
        lines = ["from " + sender] + ["to " + r for r in envelope.rcpt_tos]
        write_atomically(base + ".env", ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
        return "250 OK queued as %d" % self.count


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class SinkSMTP(SMTP):
    """aiosmtpd has no hook between the DATA command and its 354 reply."""

    async def smtp_DATA(self, arg):
        refusal = self.event_handler.data
        if refusal and self.envelope.rcpt_tos:
            await self.push(refusal)
            return
        await super().smtp_DATA(arg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--rcpt", nargs=2, action="append", default=[], metavar=("ADDR", "REPLY"))
    parser.add_argument("--hang-up", action="append", default=[], metavar="ADDR")
    parser.add_argument("--mail")
    parser.add_argument("--data")
    parser.add_argument("--message")
    args = parser.parse_args()

    handler = Handler(args)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # A fixed hostname: the default asks the resolver for this machine's name.
    server = loop.run_until_complete(
        loop.create_server(lambda: SinkSMTP(handler, hostname="sink.test", loop=loop), "127.0.0.1", 0))

    def stdin_readable():
        if not os.read(0, 4096):
            loop.stop()

    loop.add_reader(0, stdin_readable)
    # Printed only once the socket listens: a client may connect as soon as it reads this.
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
