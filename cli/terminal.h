#pragma once
// What the host needs to know of its terminal and of Ctrl-C, on Linux and Windows.

#include <cstdio>

#include <quillmere/session.h>

namespace qm::cli {

bool isTerminal(std::FILE* stream);
// Columns of the terminal behind `stream`; 80 when it cannot tell.
int terminalWidth(std::FILE* stream);

// Ctrl-C: once installed, SIGINT cancels the session made current with
// setInterruptibleSession() (the report in flight completes, nothing more is
// sent) and is remembered for interrupted().
void installInterruptHandler();
void setInterruptibleSession(qm_session* session);
bool interrupted();

}  // namespace qm::cli
