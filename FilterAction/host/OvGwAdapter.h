#pragma once

class OvMsgMailMessage;

// The host's transport for actions. Every operation takes an error code, preset to 0 by the
// caller, and the message; a non-zero result or a non-zero error code means failure.
class OvGwAdapter {
public:
    virtual ~OvGwAdapter() = default;
    virtual int resendMessage(unsigned* error, OvMsgMailMessage* msg, int flag) = 0;
    virtual int sendScanned(unsigned* error, OvMsgMailMessage* msg, int flag) = 0;
    virtual int sendDirect(unsigned* error, OvMsgMailMessage* msg) = 0;
    virtual int postponeMessage(unsigned* error, OvMsgMailMessage* msg, unsigned char hour, unsigned char minute,
                                unsigned char untilHour, unsigned char untilMinute) = 0;
    virtual int handOff(unsigned* error, OvMsgMailMessage* msg, const char* address, unsigned port) = 0;
    // `name` is a 256-byte buffer.
    virtual int quarantineMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved,
                                  const char* directory, char* name) = 0;
    virtual int archiveMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved,
                               const char* directory, char* name) = 0;
    virtual int deleteMessage(unsigned* error, OvMsgMailMessage* msg) = 0;
};
