// The vendor charset labels of real mail and what they mean. Entries are looked up without
// regard to case; a label not listed here goes to ICU as it came.
#include "CharsetLabels.h"

#include <strings.h>

namespace ovmsg {

namespace {

struct Label {
    const char* label;
    const char* converter;  // what ICU opens
    const char* name;       // what is written back; null: the label as it came
};

const Label kLabels[] = {
    // MIME's UCS-2 is big-endian UTF-16 without a byte-order mark.
    {"iso-10646-ucs-2", "UTF-16BE", nullptr},
    {"ucs-2", "UTF-16BE", nullptr},

    // Labels ICU does not know.
    {"eucgb2312_cn", "GB2312", "GB2312"},  // Lotus Notes
    {"cn-big5", "Big5", "Big5"},
    {"gb18030-2000", "GB18030", "GB18030"},
    {"sjis-open", "Shift_JIS", "Shift_JIS"},
    {"sjis-win", "Shift_JIS", "Shift_JIS"},
    {"x-sjis-cp932", "Shift_JIS", "Shift_JIS"},
    {"eucjp-win", "EUC-JP", "EUC-JP"},
    {"eucjp-ms", "EUC-JP", "EUC-JP"},
    {"euc-jp-ms", "EUC-JP", "EUC-JP"},
    {"x-euc-jp-ms", "EUC-JP", "EUC-JP"},
    {"cp51932", "EUC-JP", "EUC-JP"},
    {"uhc", "windows-949", nullptr},
    {"x-uhc", "windows-949", nullptr},
    {"win-1252", "windows-1252", "windows-1252"},
    {"iso-8859-1-windows-3.0-latin-1", "windows-1252", "windows-1252"},  // Outlook Express
    {"iso-8859-1-windows-3.1-latin-1", "windows-1252", "windows-1252"},
    {"iso-latin-1", "ISO-8859-1", "ISO-8859-1"},

    // Labels ICU reads with another table than the mailers that write them: ICU's cp874, cp949
    // and cp950 are IBM's code pages, the mailers' are Microsoft's; gb_2312-80 is the 94x94 set
    // to ICU and EUC-CN bytes in mail.
    {"cp874", "windows-874", nullptr},
    {"cp-874", "windows-874", "cp874"},
    {"cp949", "windows-949", nullptr},
    {"cp950", "windows-950", nullptr},
    {"gb_2312-80", "GB2312", "GB2312"},
    {"gb2312-80", "GB2312", "GB2312"},
    {"gb2312-1980", "GB2312", "GB2312"},
    {"csiso58gb231280", "GB2312", "GB2312"},
    {"chinese", "GB2312", "GB2312"},

    // Labels ICU knows and most readers do not: written back under the standard name.
    {"x-sjis", "Shift_JIS", "Shift_JIS"},
    {"x-shift_jis", "Shift_JIS", "Shift_JIS"},
    {"x-shift-jis", "Shift_JIS", "Shift_JIS"},
    {"x-ms-cp932", "Shift_JIS", "Shift_JIS"},
    {"x-euc-jp", "EUC-JP", "EUC-JP"},
    {"x-gbk", "GBK", "GBK"},
    {"x-gb2312", "GB2312", "GB2312"},
    {"x-euc-cn", "GB2312", "GB2312"},
    {"x-gb18030", "GB18030", "GB18030"},
    {"x-euc-kr", "EUC-KR", "EUC-KR"},
    {"x-big5", "Big5", "Big5"},
    {"x-x-big5", "Big5", "Big5"},
};

const Label* find(const char* label) {
    if (label == nullptr) return nullptr;
    for (const Label& l : kLabels)
        if (strcasecmp(l.label, label) == 0) return &l;
    return nullptr;
}

}  // namespace

const char* converterName(const char* label) {
    const Label* l = find(label);
    return l ? l->converter : label;
}

const char* nameToWrite(const char* label) {
    const Label* l = find(label);
    return (l && l->name) ? l->name : label;
}

}  // namespace ovmsg
