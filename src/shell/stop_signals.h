// The signals that ask a program to end: SIGTERM (kill, the session's logout), SIGINT (Ctrl+C in
// a terminal) and SIGHUP (its terminal closed).
//
// watch_stop_signals() gives the three one handler. The first of them that arrives writes one
// byte to a pipe (nothing else happens in the handler) and gives the three their default action
// back: the program reads the pipe on its own loop and ends there, through its ordinary path,
// once; another of the signals while it ends ends the process at once. A signal that was
// ignored when the program started (nohup) stays ignored.
#pragma once

#include <string>

#include "common/result.h"

namespace quillbox::shell {

// Installs the handler once per process (later calls answer the same descriptor) and answers
// the read end of the pipe: non-blocking, close-on-exec, readable once a stop signal came.
// Any thread may take the signal; none of them needs to block it.
Result<int> watch_stop_signals();

// The stop signal that came first; 0 while none has.
int stop_signal_received();

// "SIGTERM", "SIGINT", "SIGHUP", or "signal <n>".
std::string stop_signal_name(int signal_number);

}  // namespace quillbox::shell
