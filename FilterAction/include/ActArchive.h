/*
 * Declares the archive action: a KolmActionN of type ACTION_ARCHIVE that asks for the original
 * message, with a static init and a directory() accessor.
 */
#pragma once
#include "ActionDecl.h"
#include "KolmActionN.h"

class ActArchive : public KolmActionN {
public:
    ActArchive() : KolmActionN(ACTION_ARCHIVE, true) {}
    /* The int argument is unused; it only makes this constructor pass false instead of true to
       KolmActionN. */
    explicit ActArchive(int) : KolmActionN(ACTION_ARCHIVE, false) {}
    ActArchive(const ActArchive&) = default;
    ActArchive& operator=(const ActArchive&) = default;
    ~ActArchive() override;

    ActionType getType() const override { return ACTION_ARCHIVE; }
    bool requiresOriginalMsg() override { return true; }
    KOLM_TAKE_ACTION_DECL;

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    static const std::string& directory();
};
