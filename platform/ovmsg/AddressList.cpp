// Header addresses through GMime's address parser. Each call makes its own parser options (the
// warning callback writes into this call's result), so calls on several threads share nothing
// but GMime's read-only tables.
#include "AddressList.h"

#include <gmime/gmime.h>

#include <memory>

#include "GObj.h"
#include "OvMsg.h"

namespace mailaddr {
namespace {

struct OptionsFree {
    void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
using OptionsPtr = std::unique_ptr<GMimeParserOptions, OptionsFree>;

// What GMime reported skipping in one reading: the whole element, then the piece from the fault
// on. A piece that starts at a semicolon with no group open ("a@x; b@y") is named first: GMime
// skips from there to the next comma, so a mailbox there is lost, and that is what to show.
struct Skipped {
    std::string last;
    std::string semicolon;
    const std::string& named() const { return semicolon.empty() ? last : semicolon; }
};

void noteSkipped(gint64, GMimeParserWarning warning, const gchar* item, gpointer data) {
    if (warning != GMIME_WARN_INVALID_ADDRESS_LIST) return;
    auto* skipped = static_cast<Skipped*>(data);
    skipped->last = item != nullptr && *item ? item : "(empty)";
    if (skipped->semicolon.empty() && item != nullptr && item[0] == ';') skipped->semicolon = item;
}

void collect(InternetAddressList* list, AddressList& out) {
    int n = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);  // borrowed
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        InternetAddressMailbox* box = INTERNET_ADDRESS_MAILBOX(a);
        const char* address = internet_address_mailbox_get_idn_addr(box);
        if (address == nullptr || *address == '\0') address = internet_address_mailbox_get_addr(box);
        if (address == nullptr || *address == '\0') continue;
        const char* name = internet_address_get_name(a);
        out.mailboxes.push_back({name ? name : "", address});
    }
}

// Folding is a line end before a blank: dropping the line ends leaves the blanks that matter.
std::string unfolded(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

void parseInto(const std::string& value, AddressList& out) {
    std::string text = unfolded(value);
    if (blank(text)) return;
    ovmsg::ensureGMime();
    OptionsPtr options(g_mime_parser_options_new());
    Skipped skipped;
    g_mime_parser_options_set_warning_callback(options.get(), noteSkipped, &skipped);
    ovmsg::GObj<InternetAddressList> list(internet_address_list_parse(options.get(), text.c_str()));
    collect(list.get(), out);
    // Nothing read and nothing reported (a lone "<>"): still text that named nobody.
    if (!list && skipped.last.empty()) skipped.last = text;
    if (out.unreadable.empty()) out.unreadable = skipped.named();
}

}  // namespace

std::string AddressList::joined(char separator) const {
    std::string out;
    for (const auto& m : mailboxes) {
        if (!out.empty()) out.push_back(separator);
        out += m.address;
    }
    return out;
}

AddressList parseAddressList(const std::string& value) {
    AddressList out;
    parseInto(value, out);
    return out;
}

AddressList parseAddressFields(const std::vector<std::string>& values) {
    AddressList out;
    for (const auto& v : values) parseInto(v, out);
    return out;
}

std::string rawFieldValue(OvMsgHeaderField* field) {
    const char* raw = field ? field->rawText() : nullptr;
    if (raw == nullptr) return std::string();
    std::string text(raw);
    size_t colon = text.find(':');
    return colon == std::string::npos ? std::string() : unfolded(text.substr(colon + 1));
}

AddressList fieldAddresses(OvMsgEntity* entity, const char* name, bool* found) {
    std::vector<std::string> values;
    if (entity != nullptr) {
        for (int i = 1;; ++i) {  // the n-th field of a name counts from 1
            OvMsgHeaderField* field = entity->findHeader(name, i);
            if (field == nullptr) break;
            values.push_back(rawFieldValue(field));
        }
    }
    if (found != nullptr) *found = !values.empty();
    return parseAddressFields(values);
}

}  // namespace mailaddr
