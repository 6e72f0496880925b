#pragma once
#include <list>
#include <string>

class OvMsgEntity;
class OvMsgMailMessage;

// Message utilities of the common library.
class msgu {
public:
    static OvMsgEntity* getRootEntity(OvMsgMailMessage* msg);
    static const char* getHeader(OvMsgEntity* entity, const char* name, std::string& buffer);
    static bool setHeader(OvMsgEntity* entity, const char* name, const char* value, const char* charset);
    // Replaces (append false) or extends the envelope recipients with a ";"-separated list.
    // Empty entries name nobody and are passed over; a list with no address at all, or an entry
    // holding CR, LF or NUL, is refused, and then nothing changes.
    // An entry "Name <mailbox>" is stored as its mailbox.
    static bool setRcpt(OvMsgMailMessage* msg, const char* list, bool append);
    // The charset parameter of the message's text body; null when it names none.
    static const char* getCharset(OvMsgMailMessage* msg);
    static void getHeaders(OvMsgMailMessage* msg, std::string& out);
    // The subject in UTF-8: encoded words in their own charsets, raw 8-bit text in the mail
    // charset (null or " ": none), then the local one. False when there is no Subject.
    static bool getSubject(OvMsgMailMessage* msg, const char* localCharset, const char* mailCharset,
                           std::string& out);
    // The value of the "X-Mail-ID" header of the message, or null.
    static const char* getXMailId(OvMsgMailMessage* msg);
    // Result released with OvMsg_FreeHeaderValue. The text is UTF-8 (a text that is not UTF-8
    // is taken as bytes in `charset`); it is written in `charset`, or in UTF-8 when `charset`
    // cannot hold it. Printable ASCII comes back unencoded. Null with the error code on an
    // unknown charset.
    static const char* genRfc2047(const char* text, const char* charset, int& error);
    static bool conv(const char* text, const char* from, const char* to, std::string& out, int& error,
                     bool substitute);
    // Result is `buffer`, `text` itself, or memory to release with free().
    static const char* conv(const char* text, const char* from, const char* to, char* buffer,
                            unsigned long& length, int& error, bool substitute);
    // Every entity (enclosed messages included) whose subtype (subtypeOnly) or type equals
    // `contentType`; a "type/subtype" argument compares both. False only for bad arguments.
    static bool findContentType(OvMsgMailMessage* msg, const char* contentType, std::list<OvMsgEntity*>& out,
                                bool subtypeOnly);
    // Whether the entity is one of the message's: safe on any pointer (it is not read).
    static bool existEntity(OvMsgMailMessage* msg, OvMsgEntity* entity);
    // The body: the root, and below it the first part of each multipart (every alternative of
    // multipart/alternative) while that is text or multipart and carries no file name.
    static bool isBody(OvMsgMailMessage* msg, OvMsgEntity* entity);
    static bool removeEntityAndDummyParent(OvMsgEntity* entity, const char* reserved);
    // Ours: the multipart (or message/rfc822 part) that holds `entity`; null for a root of the
    // top-level message, and for an entity that is not the message's (not read then).
    static OvMsgEntity* parentEntity(OvMsgMailMessage* msg, OvMsgEntity* entity);
    // Ours: removals between these two calls take each entity out at once (existEntity and
    // isBody see it gone) but rewrite each parent's list of parts once, at endRemovals, so
    // removing n parts costs n, not n squared. In between, only existEntity, isBody, the
    // entities' own headers and removeEntityAndDummyParent may be used on the message. The calls
    // nest; the last endRemovals finishes the removals.
    static void beginRemovals(OvMsgMailMessage* msg);
    static void endRemovals(OvMsgMailMessage* msg);
};

class OVMSGERR {
public:
    static const char* I2A(int code);
};

int platform_icasencmp(const char* a, const char* b, unsigned n);
