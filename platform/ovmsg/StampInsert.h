#pragma once
// Stamp (disclaimer) insertion into a message body: the entry point that
// OvMsgMailMessage::insertStamp forwards to. This file and StampInsert.cpp are the whole of
// the insertion; nothing else in platform/ovmsg needs to change to build it.
//
// What the message model offers (MimeModel.h, namespace ovmsg):
//  - The message: `MessageImpl& msg`; `msg.root()` is the root entity (kind 2), whose header
//    block holds the message header and the top-level Content-* fields. `msg.nl()` is the
//    message's line ending ("\r\n" or "\n"); every text written into the message uses it.
//  - The tree: `EntityImpl::children()` (multipart parts in order; a message/rfc822 part,
//    kind 3, has one child: the enclosed message's root, kind 4), `parent()`, `isMultipart()`,
//    `entityKind()`, `removed()`. Walk with `nextEntity()` (depth first, enclosed messages
//    included) and skip kinds 3/4 subtrees to stay in the top-level message.
//  - Content facts, read from the header fields: `mediaType()` ("text/plain", lower case),
//    `charset()` (the charset parameter or empty), `transferEncoding()` (Cte),
//    `dispositionType()` ("attachment", "inline" or empty), `fileName(utf8)`.
//  - The content: `decodedContent()` gives the bytes with the transfer encoding undone (in
//    the part's charset); `encodedContent()` the bytes as they stand in the message.
//  - Changing a part: `replaceDecodedContent(bytes, cte)` sets new decoded content (in the
//    part's charset), re-encodes it in `cte` (or what the bytes need: 8-bit text asked for as
//    7bit goes out as quoted-printable), keeps Content-Transfer-Encoding in step and marks the
//    part changed: the writer then re-serialises this part (and the header blocks and
//    delimiters around it) and keeps the received bytes of everything else.
//    To change the charset parameter too: `contentTypeField()->setParameter("charset", cs,
//    nullptr)`. Header edits through OvMsgHeaderField/OvMsgEntity mark the block changed.
//  - GMime: the model keeps no GMime object after parsing; the model above is what is written.
//
// Helpers (IcuConv.h, TransferCoding.h):
//  - `convert(data, len, from, to, out, substitute, '?')`: charset conversion over ICU;
//    `toUnicode` / `fromUnicode` for UTF-16 work; `openConverter`, `charsetKnown`,
//    `asciiCompatible`, `isValidUtf8`. Each returns an OvMsgError code.
//  - `decodeContent(data, len, cte)`, `encodeContent(decoded, cte, nl)`, `fitCte(data, cte,
//    isText)`, `normaliseNewlines(data, len, nl)`, `analyse(data)`.
#include "OvMsg.h"

namespace ovmsg {

class MessageImpl;

// How a body text takes the stamp: in its own bytes where the result is the same as through its
// characters (no copy of a large body), or always through its characters.
enum class StampMethod { InOwnBytesWhereItCan, AsCharacters };

// placement 1: top of the body text, 2: bottom. `stamp` stays with the caller. `maxNesting`
// bounds how deep the search for body text goes. The stamp arrives in `srcCharset` and is
// written in the part's charset, or `dstCharset` when given. Returns an OvMsgError code.
int insertStampIntoMessage(MessageImpl& msg, int placement, const OvMsgResourceLocator& stamp, int maxNesting,
                           const char* srcCharset, const char* dstCharset,
                           StampMethod method = StampMethod::InOwnBytesWhereItCan);

}  // namespace ovmsg
