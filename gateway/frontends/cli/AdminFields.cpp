/*
 * Turns the field flags of the admin add and update commands into changes on a named-object
 * record, and shows a record's fields back as JSON or "key: value" text. FieldFlags::addTo
 * registers each flag with CLI11 and keeps its Option, so given and anyGiven can later ask whether
 * the user typed it. addTo must run before parsing, and parsing before applyFields. applyFields
 * first refuses any typed flag outside the set for the record's kind, then picks applyArea,
 * applyStamp or applyNotify by dynamic_cast; each writes only the fields whose flags were given.
 * Stamp text is stored with kLineBreak in place of line breaks and converted back for display.
 */
#include "AdminFields.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "NamedObjectTable.h"
#include "uiArchiveArea.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace admincli {

namespace {

// The byte that stands for a line break in a stored stamp text: stampTextFromInput writes it and
// stampTextForDisplay turns it back into '\n'.
const char kLineBreak = '\x03';

// Allowed flags per kind, checked by applyFields. The names must match those registered in addTo,
// or a typed flag is refused as not applying to any kind.
const std::set<std::string> kAreaFlags = {"--aging-days", "--no-aging"};
const std::set<std::string> kStampFlags = {"--text", "--text-file", "--placement", "--signed-tnef"};
const std::set<std::string> kNotifyFlags = {"--sender",        "--recipients",        "--subject",   "--body",
                                            "--body-file",     "--snmp-text",         "--trap-code", "--notify-sender",
                                            "--notify-recipients", "--send-snmp",     "--attach",    "--attach-current"};

// Quarantine, archive and any kind not named in the switch fall through to kAreaFlags.
const std::set<std::string>& flagsOf(NaObjType kind) {
    switch (kind) {
        case NAOBJ_STAMP: return kStampFlags;
        case NAOBJ_NOTIFY: return kNotifyFlags;
        case NAOBJ_QUARANTINE:
        case NAOBJ_ARCHIVE: break;
    }
    return kAreaFlags;
}

const char* kindName(NaObjType kind) { return KOLM::namedObjectKindName(kind); }

// A text file read whole. A content text ends at its first NUL, so a file holding one is
// refused rather than cut short.
bool readTextFile(const std::string& path, std::string& out, std::string& error) {
    // Binary mode keeps CR LF pairs as they are, so stampTextFromInput sees and folds them.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (out.find('\0') != std::string::npos) {
        error = path + " holds a NUL byte";
        return false;
    }
    return true;
}

// Leading zeros pass parseUnsigned, so "01" is taken as 1. A value such as "3" parses and is
// written to `value` before it is refused.
bool oneOrTwo(const std::string& flag, const std::string& text, unsigned& value, std::string& error) {
    if (parseUnsigned(text, value) && (value == 1 || value == 2)) return true;
    error = flag + " takes 1 or 2, not '" + text + "'";
    return false;
}

bool applyArea(const FieldFlags& f, uiQuarantineArea& area, std::string& error) {
    // Checked before anything is written, so on this error the area is left as it was.
    if (f.given("--aging-days") && f.given("--no-aging")) {
        error = "--aging-days and --no-aging exclude each other";
        return false;
    }
    if (f.given("--aging-days")) {
        unsigned days = 0;
        if (!parseUnsigned(f.agingDays, days)) {
            error = "--aging-days takes a number of days, not '" + f.agingDays + "'";
            return false;
        }
        // "--aging-days 0" stores 0 days with aging off, the same result as --no-aging.
        area.agingDays = days;
        area.agingOn = days != 0;  // the content text has no other way to say "off"
    }
    if (f.given("--no-aging")) {
        area.agingOn = false;
        area.agingDays = 0;
    }
    return true;
}

bool applyStamp(const FieldFlags& f, uiStampArea& stamp, std::string& error) {
    if (f.given("--text") && f.given("--text-file")) {
        error = "--text and --text-file exclude each other";
        return false;
    }
    // For example, "a\r\nb" is stored as 'a', kLineBreak, 'b'.
    if (f.given("--text")) stamp.stampText = stampTextFromInput(f.text);
    if (f.given("--text-file")) {
        std::string text;
        if (!readTextFile(f.textFile, text, error)) return false;
        stamp.stampText = stampTextFromInput(text);
    }
    // The text is already applied when a bad placement or TNEF value returns false, so the stamp
    // may be partly changed.
    if (f.given("--placement") && !oneOrTwo("--placement", f.placement, stamp.placement, error)) return false;
    if (f.given("--signed-tnef") && !oneOrTwo("--signed-tnef", f.signedTnef, stamp.signedTnefMode, error))
        return false;
    return true;
}

bool applyNotify(const FieldFlags& f, uiNotifyArea& notify, std::string& error) {
    if (f.given("--body") && f.given("--body-file")) {
        error = "--body and --body-file exclude each other";
        return false;
    }
    if (f.given("--sender")) notify.sender = f.sender;
    if (f.given("--recipients")) notify.recipients = f.recipients;
    if (f.given("--subject")) notify.subject = f.subject;
    if (f.given("--body")) notify.body = f.body;
    // The file is read straight into notify.body.
    if (f.given("--body-file") && !readTextFile(f.bodyFile, notify.body, error)) return false;
    if (f.given("--snmp-text")) notify.snmpText = f.snmpText;
    if (f.given("--trap-code")) {
        if (!parseUnsigned(f.trapCode, notify.trapCode)) {
            error = "--trap-code takes a number, not '" + f.trapCode + "'";
            return false;
        }
    }
    // Kept as the record class derives it when it loads the text.
    unsigned code = notify.trapCode;
    // Recomputed on every call, even without --trap-code, so it follows whatever trapCode now
    // holds: 26 gives false and 5 gives true.
    notify.otherTrapCode = !(code == 0 || code == 1 || code == 2 || code == 26);
    if (f.given("--notify-sender")) notify.notifySender = f.notifySender;
    if (f.given("--notify-recipients")) notify.notifyRecipients = f.notifyRecipients;
    if (f.given("--send-snmp")) notify.sendSnmp = f.sendSnmp;
    if (f.given("--attach")) notify.attachMessage = f.attach;
    if (f.given("--attach-current")) notify.attachCurrent = f.attachCurrent;
    return true;
}

}  // namespace

// Each Option is kept under its flag name for given and anyGiven. The targets are this object's
// members, so the FieldFlags must stay at the same address until parsing is done.
void FieldFlags::addTo(CLI::App& sub) {
    auto textOption = [&](const char* name, std::string& target, const char* help) {
        options[name] = sub.add_option(name, target, help)->group("Record fields");
    };
    // A flag typed as "--attach=false" still counts as given, so applyNotify writes false; this is
    // how the help's "=false to turn off" takes effect.
    auto flagOption = [&](const char* name, bool& target, const char* help) {
        options[name] = sub.add_flag(name, target, help)->group("Record fields");
    };
    textOption("--aging-days", agingDays, "quarantine/archive: aging period in days (0: no aging)");
    flagOption("--no-aging", noAging, "quarantine/archive: no aging");
    textOption("--text", text, "stamp: the stamp text (each line break becomes a stamp line break)");
    textOption("--text-file", textFile, "stamp: read the stamp text from a file");
    textOption("--placement", placement, "stamp: 1 top of the body, 2 bottom");
    textOption("--signed-tnef", signedTnef, "stamp: 2 stamps signed, encrypted and TNEF messages too, 1 leaves them");
    textOption("--sender", sender, "notify: sender address");
    textOption("--recipients", recipients, "notify: recipients separated by ';'");
    textOption("--subject", subject, "notify: subject template");
    textOption("--body", body, "notify: body template");
    textOption("--body-file", bodyFile, "notify: read the body template from a file");
    textOption("--snmp-text", snmpText, "notify: SNMP trap text");
    textOption("--trap-code", trapCode, "notify: SNMP trap code");
    flagOption("--notify-sender", notifySender, "notify: also notify the message's sender (=false to turn off)");
    flagOption("--notify-recipients", notifyRecipients, "notify: also notify the message's recipients (=false to turn off)");
    flagOption("--send-snmp", sendSnmp, "notify: send an SNMP trap (=false to turn off)");
    flagOption("--attach", attach, "notify: enclose the scanned message (=false to turn off)");
    flagOption("--attach-current", attachCurrent, "notify: enclose the message as changed so far (=false to turn off)");
}

// False for a name that was never registered as well as for one that was not typed; count() is the
// number of times the option appeared.
bool FieldFlags::given(const std::string& flag) const {
    auto it = options.find(flag);
    return it != options.end() && it->second->count() > 0;
}

// True when at least one field flag was typed, whatever the kind.
bool FieldFlags::anyGiven() const {
    for (const auto& entry : options)
        if (entry.second->count() > 0) return true;
    return false;
}

// Matches the text against namedObjectKindName for these four kinds only; kind is written only
// when a match is found.
bool parseKind(const std::string& text, NaObjType& kind) {
    for (NaObjType k : {NAOBJ_NOTIFY, NAOBJ_STAMP, NAOBJ_QUARANTINE, NAOBJ_ARCHIVE}) {
        if (text == kindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// Returns a reference, so callers can rename the record in place. A record that fails both pointer
// casts goes to the reference cast, which throws std::bad_cast if it is not a uiNotifyArea either.
std::string& recordName(KolmNamedObj& record) {
    if (auto* area = dynamic_cast<uiQuarantineArea*>(&record)) return area->name;
    if (auto* stamp = dynamic_cast<uiStampArea*>(&record)) return stamp->name;
    return dynamic_cast<uiNotifyArea&>(record).name;
}

bool applyFields(const FieldFlags& flags, KolmNamedObj& record, std::string& error) {
    // Every typed flag is checked before any field is applied, so a wrong-kind flag leaves the
    // record unchanged. For example, --text on a quarantine record gives "--text does not apply to
    // a ... record".
    const std::set<std::string>& allowed = flagsOf(record.getType());
    for (const auto& entry : flags.options) {
        if (entry.second->count() > 0 && allowed.count(entry.first) == 0) {
            error = entry.first + " does not apply to a " + kindName(record.getType()) + " record";
            return false;
        }
    }
    // The casts run in the same order as in recordName.
    if (auto* area = dynamic_cast<uiQuarantineArea*>(&record)) return applyArea(flags, *area, error);
    if (auto* stamp = dynamic_cast<uiStampArea*>(&record)) return applyStamp(flags, *stamp, error);
    return applyNotify(flags, dynamic_cast<uiNotifyArea&>(record), error);
}

// Only stamps get defaults; records of other kinds are left as they are.
void setCommandLineDefaults(KolmNamedObj& record) {
    if (auto* stamp = dynamic_cast<uiStampArea*>(&record)) {
        // A stored stamp needs both values set; 0 would not load again.
        stamp->placement = 2;
        stamp->signedTnefMode = 1;
    }
}

// A CR LF pair becomes one kLineBreak, a lone LF becomes one too, and a lone CR is kept. For
// example, "a\rb\n" gives "a\rb" followed by kLineBreak.
std::string stampTextFromInput(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The i + 1 bound keeps a CR at the very end as a plain CR.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += kLineBreak;
            ++i;
        } else if (text[i] == '\n') {
            out += kLineBreak;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each marker becomes '\n' only, so input "a\r\nb" is shown as "a\nb": the round trip does not
// keep CR.
std::string stampTextForDisplay(const std::string& stored) {
    std::string out = stored;
    for (char& c : out)
        if (c == kLineBreak) c = '\n';
    return out;
}

// A record that matches none of the casts gives an empty object. Unlike fieldsAsText, this output
// includes other_trap_code.
nlohmann::json fieldsAsJson(KolmNamedObj& record) {
    nlohmann::json j = nlohmann::json::object();
    if (auto* area = dynamic_cast<uiQuarantineArea*>(&record)) {
        j["aging"] = area->agingOn;
        j["aging_days"] = area->agingDays;
    } else if (auto* stamp = dynamic_cast<uiStampArea*>(&record)) {
        j["placement"] = stamp->placement;
        j["signed_tnef"] = stamp->signedTnefMode;
        j["text"] = stampTextForDisplay(stamp->stampText);
    } else if (auto* n = dynamic_cast<uiNotifyArea*>(&record)) {
        j["sender"] = n->sender;
        j["recipients"] = n->recipients;
        j["subject"] = n->subject;
        j["body"] = n->body;
        j["snmp_text"] = n->snmpText;
        j["notify_sender"] = n->notifySender;
        j["notify_recipients"] = n->notifyRecipients;
        j["send_snmp"] = n->sendSnmp;
        j["other_trap_code"] = n->otherTrapCode;
        j["trap_code"] = n->trapCode;
        j["attach"] = n->attachMessage;
        j["attach_current"] = n->attachCurrent;
    }
    return j;
}

// Values that contain line breaks, such as a body or a stamp text, are written raw, so they
// continue on the following lines after their "key: ".
std::string fieldsAsText(KolmNamedObj& record) {
    std::string out;
    auto line = [&](const char* key, const std::string& value) { out += std::string(key) + ": " + value + "\n"; };
    auto flag = [](bool b) { return std::string(b ? "yes" : "no"); };
    if (auto* area = dynamic_cast<uiQuarantineArea*>(&record)) {
        line("aging", flag(area->agingOn));
        line("aging-days", std::to_string(area->agingDays));
    } else if (auto* stamp = dynamic_cast<uiStampArea*>(&record)) {
        line("placement", std::to_string(stamp->placement));
        line("signed-tnef", std::to_string(stamp->signedTnefMode));
        line("text", stampTextForDisplay(stamp->stampText));
    } else if (auto* n = dynamic_cast<uiNotifyArea*>(&record)) {
        line("sender", n->sender);
        line("recipients", n->recipients);
        line("subject", n->subject);
        line("body", n->body);
        line("snmp-text", n->snmpText);
        line("notify-sender", flag(n->notifySender));
        line("notify-recipients", flag(n->notifyRecipients));
        line("send-snmp", flag(n->sendSnmp));
        line("trap-code", std::to_string(n->trapCode));
        line("attach", flag(n->attachMessage));
        line("attach-current", flag(n->attachCurrent));
    }
    return out;
}

// Accepts only digits, with no sign or spaces, and at most 10 of them. That bound keeps the
// unsigned long long from overflowing, since the largest value is 9999999999. "4294967296" gets
// through the loop and is refused by the UINT_MAX check.
bool parseUnsigned(const std::string& text, unsigned& value) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT_MAX) return false;
    value = static_cast<unsigned>(v);
    return true;
}

}  // namespace admincli
