#pragma once
// Value types shared by the host, the policy library and the action library.

// Keys of the per-message token map.
typedef unsigned int ScanToken;

// Kinds of named-object records.
enum NaObjType : unsigned int {
    NAOBJ_NOTIFY = 1,
    NAOBJ_STAMP = 2,
    NAOBJ_QUARANTINE = 3,
    NAOBJ_ARCHIVE = 4,
};

// Result codes of the admin-side store access.
enum KolmErrC : unsigned int {
    KOLM_OK = 0,
    KOLM_ERR_MISSING_ARGUMENT = 1004,
    KOLM_ERR_RESERVED_NAME = 1015,
    KOLM_ERR_STORE_ADD = 1401,
    KOLM_ERR_STORE_MODIFY = 1402,
    KOLM_ERR_STORE_NO_RECORD = 1403,  // ours: remove/get of an id the store does not hold
    KOLM_ERR_STORE_LIST = 1404,
    KOLM_ERR_STORE_READ = 1405,
    KOLM_ERR_STORE_REMOVE = 1406,     // ours: the store failed to remove an existing record
};
