#pragma once
// One function per sub-command of `filteraction`; each returns the process exit status
// (0 success, 1 an action or operation failed, 2 bad usage or unreadable input).

int runScanCommand(int argc, char** argv);
int runAdminCommand(int argc, char** argv);
int runSettingCommand(int argc, char** argv);
int runTokensCommand(int argc, char** argv);
