/*
 * Turns OVMSG status codes into short English texts for logs and error messages.
 */
#include "OvMsg.h"
#include "msgu.h"

const char* OVMSGERR::I2A(int code) {
    switch (code) {
        case OVMSG_OK: return "success";
        case OVMSG_ERR_INVALID_ARGUMENT: return "invalid argument";
        case OVMSG_ERR_NO_MEMORY: return "out of memory";
        case OVMSG_ERR_PARSE: return "malformed MIME data";
        case OVMSG_ERR_NOT_FOUND: return "not found";
        case OVMSG_ERR_UNKNOWN_CHARSET: return "unknown charset";
        case OVMSG_ERR_CONVERSION: return "charset conversion failed";
        case OVMSG_ERR_BUFFER_TOO_SMALL: return "buffer too small";
        case OVMSG_ERR_HEADER_INJECTION: return "line break in header value refused";
        case OVMSG_ERR_NOT_ALLOWED: return "operation not allowed on this message";
        case OVMSG_ERR_NO_TEXT_BODY: return "no text body";
        case OVMSG_ERR_WRITE: return "write failed";
        case OVMSG_ERR_INTERNAL: return "internal error";
        // Any code not listed above, negative ones included, gets this text rather than null, so
        // callers can always print the result.
        default: return "unknown error";
    }
}
