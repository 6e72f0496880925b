#pragma once
// The scan tokens the host itself fills or reads, by name. The numbers are the rule-action
// library's (`filteraction tokens` lists them all); the host never writes a bare token number.
#include "KolmTypes.h"

namespace gw {

// Marked-entity lists and the switch between them.
constexpr ScanToken kTokenMarkedEntities = 0;
constexpr ScanToken kTokenMarkedEntitiesAlternate = 1;
constexpr ScanToken kTokenMarkedEntitiesForFeedback = 2;
constexpr ScanToken kTokenUseAlternateMarks = 11;
// The rule under processing.
constexpr ScanToken kTokenRuleId = 4;
constexpr ScanToken kTokenRuleName = 33;
// The message and where it came from.
constexpr ScanToken kTokenSender = 23;
constexpr ScanToken kTokenRecipients = 24;
constexpr ScanToken kTokenHeaderRecipients = 25;
constexpr ScanToken kTokenMailId = 30;
constexpr ScanToken kTokenProtocol = 32;
constexpr ScanToken kTokenHostName = 48;
constexpr ScanToken kTokenMessageSize = 49;
// What a rule's attachment conditions found: in words, the file's name, type, the part or
// archive member, its size, and how many files matched.
constexpr ScanToken kTokenDetected = 35;
constexpr ScanToken kTokenFileName = 36;
constexpr ScanToken kTokenFileType = 50;
constexpr ScanToken kTokenEntity = 51;
constexpr ScanToken kTokenAttachSize = 52;
constexpr ScanToken kTokenAttachCount = 53;
// What the virus scanner named in the files a rule matched, comma-separated.
constexpr ScanToken kTokenVirusName = 42;
// "1": the virus was found in the message as a whole, not in a part (deleteattachment then
// deletes the message).
constexpr ScanToken kTokenWholeMailScan = 7;
// "yes" while a message sent "to be scanned" runs through the rules again.
constexpr ScanToken kTokenRescanned = 58;
// What the quarantine and archive actions leave for the sidecars.
constexpr ScanToken kTokenQuarantineAging = 3;
constexpr ScanToken kTokenQuarantineArea = 40;
constexpr ScanToken kTokenQuarantineAreaId = 41;
constexpr ScanToken kTokenArchiveAreaId = 55;
constexpr ScanToken kTokenArchiveAging = 57;

}  // namespace gw
