#pragma once
// Charset labels as real mail carries them. Mailers name charsets with vendor spellings that ICU
// does not know (eucgb2312_cn, sjis-win), that ICU knows as a different table than the mailer
// meant (cp949 is IBM's 949 to ICU, Microsoft's UHC to every mailer), or that ICU knows and
// most readers do not (x-sjis, x-gbk). A small table sends each such label to the converter the
// mailer meant and to the standard name a reader understands. A label the table does not hold
// is passed to ICU unchanged, so ICU's own aliases still apply; a label neither knows stays
// unknown, and callers treat it as a conversion that failed.
//
// The table is constant data: every function here may be called from any thread.

namespace ovmsg {

// The name to open an ICU converter with for a MIME charset label: the table's converter, else
// the label itself. Never null for a non-null label; the result lives as long as `label` does
// (or for the program, when it comes from the table).
const char* converterName(const char* label);

// The name to put into an encoded word for text in `label`: the table's standard name when it
// has one, else the label itself (a label readers understand is kept as it came).
const char* nameToWrite(const char* label);

}  // namespace ovmsg
