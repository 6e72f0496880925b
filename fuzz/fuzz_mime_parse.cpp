// libFuzzer target: parse a message, walk and read it, write it back unchanged (which must
// give the input), then change a header and a part and write it again. The limits scan reads
// the same bytes first (it must end, within the input, whatever the bytes).
#include "MimeLimits.h"
#include "OvMsg.h"
#include "msgu.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OvMsgMimeLimits roomy;
    roomy.parts = roomy.nesting = roomy.headerField = roomy.headerBlock = static_cast<size_t>(1) << 40;
    const OvMsgMimeShape shape = OvMsg_CheckMimeLimits(reinterpret_cast<const char*>(data), size, roomy);
    int err = 0;
    OvMsgMailMessage* msg = OvMsg_ParseMailMessage(reinterpret_cast<const char*>(data), size, "a@example.org",
                                                   {"b@example.org"}, &err);
    if (!msg) return 0;
    std::string out;
    OvMsg_WriteMailMessage(msg, out);
    if (out.size() != size || (size && out.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)) abort();

    size_t n = 0;
    OvMsgEntity* last = nullptr;
    for (OvMsgEntity* e = msg->rootEntity(); e && n < 100000; e = e->nextEntity(), ++n) {
        e->attachmentNameInfo();
        for (int i = 0; i < e->headerCount(); ++i) {
            OvMsgHeaderField* f = e->headerAt(i, 1);
            const char* cs = nullptr;
            f->value(&cs);
            f->rawText();
        }
        last = e;
    }
    // On real mail the scan's count is the tree's (tests/ovmsg/MimeLimitsTest.cpp); on mangled
    // bytes it may differ by a part where GMime guesses at broken structure, so no check here.
    (void)shape;
    OvMsg_ListParts(msg);
    msg->isSigned();
    msg->isEncrypted();
    std::string subject;
    msgu::getSubject(msg, "utf-8", "iso-8859-1", subject);
    msgu::getCharset(msg);

    OvMsgEntity* root = msg->rootEntity();
    msgu::setHeader(root, "Subject", "[fuzz] subject", "utf-8");
    if (last && last != root) msgu::removeEntityAndDummyParent(last, "");
    OvMsg_WriteMailMessage(msg, out);
    OvMsg_DeleteMailMessage(msg);
    return 0;
}
