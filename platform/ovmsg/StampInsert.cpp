#include "StampInsert.h"

#include "MimeModel.h"

namespace ovmsg {

int insertStampIntoMessage(MessageImpl& /*msg*/, int /*placement*/, const OvMsgResourceLocator& /*stamp*/,
                           int /*maxNesting*/, const char* /*srcCharset*/, const char* /*dstCharset*/) {
    return OVMSG_ERR_NOT_ALLOWED;
}

}  // namespace ovmsg
