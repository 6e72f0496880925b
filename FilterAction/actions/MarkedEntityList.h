#pragma once
// The scanner's marked-entity lists, as the actions that act on marked MIME entities read them:
// items "id handle" separated by ";", the id decimal and the handle the entity object's address
// in hexadecimal at pointer width. Library-internal: no exported header declares them.
//
// A parsed handle is only a number: it may name no entity at all, or one of another message.
// The caller compares it, or passes it to msgu::existEntity, and reads nothing through it until
// that has confirmed it belongs to the message.
#include <string>
#include <vector>

class OvMsgEntity;

struct MarkedEntity {
    OvMsgEntity* entity;  // unconfirmed, see above
    unsigned id;          // the scanner's id of the entity; 0 for one an action found itself
};

// The whole list or nothing: false (and `out` empty) for a null or empty text, or when one item
// is bad (empty, as after a final ";"; 64 characters or more; no id or handle; handle 0; a
// number out of range). What follows an item's handle is not read.
bool parseMarkedEntityList(const char* text, std::vector<MarkedEntity>& out);

// Handles in log lines: "0x%0*llX" with these two.
const int kEntityHandleDigits = static_cast<int>(sizeof(void*) * 2);
unsigned long long entityHandleValue(const OvMsgEntity* entity);
