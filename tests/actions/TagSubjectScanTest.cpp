// Subject tagging over the MIME corpus through `filteraction scan`: every message that is not
// signed comes out with the tag in front of its subject as Python's email package reads it,
// signed ones come out untouched, and no header line the action wrote exceeds 998 bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ovmsg/MimeTestUtil.h"
#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

// Compares each input with its output; prints one line per difference and "checked N".
const char kCompare[] = R"PY(
import email, email.policy, glob, os, sys
src, out, tag = sys.argv[1], sys.argv[2], sys.argv[3]
n = 0
for f in sorted(glob.glob(src + '/*.txt')):
    base = os.path.basename(f)[:-4]
    raw_in = open(f, 'rb').read()
    raw_out = open(os.path.join(out, base + '.eml'), 'rb').read()
    i = email.message_from_bytes(raw_in, policy=email.policy.default)
    o = email.message_from_bytes(raw_out, policy=email.policy.default)
    n += 1
    if i.get_content_type() == 'multipart/signed':
        if raw_in != raw_out: print(base, 'signed message changed')
        continue
    before = str(i['Subject']) if i['Subject'] is not None else ''
    # A subject without encoded words is in the charset of the message's text, as the action
    # reads it (raw 8-bit, UTF-7).
    head = raw_in.replace(b'\r\n', b'\n').split(b'\n\n')[0]
    subj = [l for l in head.replace(b'\n ', b' ').replace(b'\n\t', b'\t').split(b'\n') if l.lower().startswith(b'subject:')]
    text = next((p for p in i.walk() if p.get_content_maintype() == 'text'), None)
    charset = text.get_content_charset() if text is not None else None
    if subj and b'=?' not in subj[0] and charset:
        try:
            before = subj[0][8:].strip().decode(charset)
        except (LookupError, UnicodeDecodeError):
            pass
    after = str(o['Subject'])
    readable = not any(0xDC80 <= ord(c) <= 0xDCFF or c == '\ufffd' for c in before)
    if not after.startswith(tag) or (readable and after != tag + before):
        print(base, repr(before), '->', repr(after))
    head_in = raw_in.split(b'\n\n')[0].split(b'\r\n\r\n')[0].splitlines()
    for line in raw_out.split(b'\n\n')[0].split(b'\r\n\r\n')[0].splitlines():
        if len(line) > 998 and line not in head_in: print(base, 'header line of', len(line), 'bytes')
print('checked', n)
)PY";

class TagSubjectScan : public clitest::CliTest {};

TEST_F(TagSubjectScan, EveryCorpusMessageComesOutTagged) {
    const std::string corpus = mimetest::corpusDir();
    FA_NEED_CORPUS(fs::exists(corpus));
    fs::create_directories(dir / "out");
    write("compare.py", kCompare);
    clitest::CliRun r = clitest::runCli(dir, "scan --action 'tagsubject:F[SPAM] ' --out out '" + corpus + "'/*.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cmd = "cd '" + dir.string() + "' && /usr/bin/python3 compare.py '" + corpus + "' out '[SPAM] '";
    std::string output;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        pclose(p);
    }
    EXPECT_EQ(output.rfind("checked ", 0), 0u) << output;  // no line before it: no difference
    EXPECT_NE(output, "checked 0\n");
}

}  // namespace
