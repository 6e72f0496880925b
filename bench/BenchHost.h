#pragma once
// What the benchmarks that run rules need of a host: a message handle and an adapter that takes
// everything and stores nothing, so that they measure the library, not the disk.
#include <memory>

#include "OvGwAdapter.h"
#include "OvMsg.h"

namespace benchhost {

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using MessagePtr = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

class NullAdapter : public OvGwAdapter {
public:
    int resendMessage(unsigned* e, OvMsgMailMessage*, int) override { return *e = 0; }
    int sendScanned(unsigned* e, OvMsgMailMessage*, int) override { return *e = 0; }
    int sendDirect(unsigned* e, OvMsgMailMessage*) override { return *e = 0; }
    int postponeMessage(unsigned* e, OvMsgMailMessage*, unsigned char, unsigned char, unsigned char,
                        unsigned char) override {
        return *e = 0;
    }
    int handOff(unsigned* e, OvMsgMailMessage*, const char*, unsigned) override { return *e = 0; }
    int quarantineMessage(unsigned* e, OvMsgMailMessage*, const char*, const char*, char*) override { return *e = 0; }
    int archiveMessage(unsigned* e, OvMsgMailMessage*, const char*, const char*, char*) override { return *e = 0; }
    int deleteMessage(unsigned* e, OvMsgMailMessage*) override { return *e = 0; }
};

}  // namespace benchhost
