#pragma once
// One function per sub-command of `filteraction`; each returns the process exit status
// (0 success, 1 an action or operation failed, 2 bad usage or unreadable input, 75 a failure that
// may pass: the caller tries again later).

int runScanCommand(int argc, char** argv);
int runAdminCommand(int argc, char** argv);
int runSettingCommand(int argc, char** argv);
int runTokensCommand(int argc, char** argv);
int runQueueCommand(int argc, char** argv);
int runMilterCommand(int argc, char** argv);
