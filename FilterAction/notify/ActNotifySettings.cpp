/*
 * Reads the notification settings once into static members of ActNotify, which the rest of the
 * notify action then reads: where SNMP traps go and with which community, the From address of
 * notification mail, and three on/off switches. Each member changes only when its lookup returns
 * 0. Otherwise it keeps the default set above, and a missing string setting is logged as a
 * warning.
 */
#include "ActNotify.h"
#include "ActionUtils.h"

bool ActNotify::_ignoreSnmpError = false;
std::string ActNotify::_snmpServer;
std::string ActNotify::_snmpCommunity;
std::string ActNotify::_mailFrom;
bool ActNotify::_skipScan = false;
bool ActNotify::_hideRecipients = true;  // recipients stay hidden unless the gateway says otherwise
bool ActNotify::_senderFromMime = false;

bool ActNotify::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    // value is shared by every getInt below, but it is read only after a lookup returns 0, so an
    // earlier key's number never lands in a later flag.
    int value = 0;
    // This flag comes from the MessageModule section rather than the notification section; any
    // nonzero number counts as true.
    if (settings.getInt("IgnoreSnmpError", &value, "MessageModule", 0) == 0) _ignoreSnmpError = value != 0;

    const char* section = "General-Notification";
    if (settings.getString("SNMPServer", &_snmpServer, section, 0) != 0) {
        ActionUtils::L2("No SNMP server address configured. SNMP Trap for notification will be ignored.");
    } else {
        ActionUtils::L3("SNMP server address: %s", _snmpServer.c_str());
    }
    if (settings.getString("Community", &_snmpCommunity, section, 0) != 0) {
        ActionUtils::L2("Missing community string, default is 'kestra'.");
    } else {
        // The community is the trap receiver's password: the log says that one is set, not which.
        ActionUtils::L3("SNMP Community string: %s", _snmpCommunity.empty() ? "" : "(hidden)");
    }
    if (settings.getString("MailFrom", &_mailFrom, section, 0) != 0) {
        ActionUtils::L2("SMTP Notification Mail From is empty.");
    } else {
        ActionUtils::L3("SMTP Notification Mail From:%s", _mailFrom.c_str());
    }
    if (settings.getInt("NotificationSkipScan", &value, section, 0) == 0) _skipScan = value != 0;
    if (settings.getInt("NotificationHideRecipients", &value, section, 0) == 0) _hideRecipients = value != 0;
    if (settings.getInt("NotificationGetSenderFromMIME", &value, section, 0) == 0) _senderFromMime = value != 0;
    // Returns true whatever is missing, so absent settings never stop initialisation.
    return true;
}
