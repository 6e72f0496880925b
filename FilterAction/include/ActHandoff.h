/*
 * Declares the hand-off action: a KolmAction of type ACTION_HANDOFF that keeps a destination
 * address and port, with its own text form and a static removeKolmMsgId.
 */
#pragma once
#include "ActionDecl.h"

class OvMsgEntity;

class ActHandoff : public KolmAction {
public:
    ActHandoff() {}
    ActHandoff(const ActHandoff&) = default;
    ActHandoff& operator=(const ActHandoff&) = default;
    ~ActHandoff() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_HANDOFF; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    /* A null address is stored as an empty string; the port is kept exactly as given. */
    void setDest(const char* address, unsigned port) { _address = address ? address : ""; _port = port; }
    const std::string& destAddress() const { return _address; }
    unsigned destPort() const { return _port; }
    static bool removeKolmMsgId();

private:
    std::string _address;
    /* Zero until setDest stores a port. */
    unsigned _port = 0;
};
