#pragma once
// Addresses read from header fields (From, To, Cc, ...), read the same way wherever the project
// needs them: the host taking an envelope from the header, the header-recipients token, the
// library sending a notification to the From address. The reading is GMime's address parser,
// so comments, quoted local parts, groups, obsolete routes and encoded display names come out
// as a mail program would read them, not as a split at commas and angle brackets would.
//
// Reading never fails as a whole: what could be read is returned, and text that could not be
// read as an address is named in `unreadable`, so a caller that must not lose an address (an
// envelope taken from the header) can refuse the list, and one that only shows addresses can
// go on with what was read. Safe to call from several threads at once.
#include <string>
#include <vector>

class OvMsgEntity;
class OvMsgHeaderField;

namespace mailaddr {

struct Mailbox {
    // The display name (or, with none, the comment after the address), decoded to UTF-8;
    // empty when there is neither.
    std::string name;
    // The addr-spec with comments and route removed, its domain in ASCII (IDNA) form, which
    // every relay accepts and which names the same domain. A local part may be all there is
    // ("postmaster"): whether that will do is the caller's rule.
    std::string address;
};

struct AddressList {
    // Every mailbox in order; a group's members stand where the group stands, and a group
    // with none ("undisclosed-recipients:;") adds nothing.
    std::vector<Mailbox> mailboxes;
    // The first text that could not be read as an address, from there to the end of its
    // field value ("; b@example.org" of "a@example.org; b@example.org"); empty when every
    // piece of every value was read.
    std::string unreadable;

    bool complete() const { return unreadable.empty(); }
    // The addresses alone, joined by `separator`.
    std::string joined(char separator) const;
};

// One field value as it stands in the message: encoded words not yet decoded (a comma in a
// decoded display name must not split it), folding line ends allowed.
AddressList parseAddressList(const std::string& value);

// Several field values, as one list in their order.
AddressList parseAddressFields(const std::vector<std::string>& values);

// The value of a field as received: its raw text without name, colon and line ends.
std::string rawFieldValue(OvMsgHeaderField* field);

// Every field of that name in the entity's header (To may come twice), read as one list. An
// entity without such a field gives an empty, complete list; `found` (when not null) tells
// whether there was one.
AddressList fieldAddresses(OvMsgEntity* entity, const char* name, bool* found = nullptr);

}  // namespace mailaddr
