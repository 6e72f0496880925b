#pragma once
// The record fields of `filteraction admin add|update`: the per-kind flags, their application
// to a record object and the display of a record's fields.
#include <CLI/CLI.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "KolmNamedObj.h"

namespace admincli {

struct FieldFlags {
    std::string agingDays, text, textFile, placement, signedTnef;
    std::string sender, recipients, subject, body, bodyFile, snmpText, trapCode;
    bool noAging = false, notifySender = false, notifyRecipients = false, sendSnmp = false, attach = false,
         attachCurrent = false;

    // Registers every field flag on a sub-command.
    void addTo(CLI::App& sub);
    bool given(const std::string& flag) const;
    bool anyGiven() const;

    std::map<std::string, CLI::Option*> options;  // by flag name ("--text")
};

// A kind from its command-line name; false for anything else.
bool parseKind(const std::string& text, NaObjType& kind);

// The `name` member of any record object.
std::string& recordName(KolmNamedObj& record);

// Applies the flags that were given to the record. False with a reason when a flag does not
// belong to the record's kind, a value is not valid, or a file cannot be read.
bool applyFields(const FieldFlags& flags, KolmNamedObj& record, std::string& error);

// A new record of the kind with the defaults the command line gives it (a stamp goes to the
// bottom of the body and leaves signed messages alone).
void setCommandLineDefaults(KolmNamedObj& record);

// Line breaks of command-line text become the stored 0x03 of a stamp, and back.
std::string stampTextFromInput(const std::string& text);
std::string stampTextForDisplay(const std::string& stored);

// The record's fields, without the name.
nlohmann::json fieldsAsJson(KolmNamedObj& record);
// The record's fields as "key: value" lines, without the name.
std::string fieldsAsText(KolmNamedObj& record);

// Strict unsigned 32-bit decimal.
bool parseUnsigned(const std::string& text, unsigned& value);

}  // namespace admincli
