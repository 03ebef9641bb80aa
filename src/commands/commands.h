// The command dispatcher: the one handler of every command a page invokes.
//
// The pages reach the core through 17 named commands. `dispatch_command` compares the name
// byte for byte with the table below, reads the arguments in the table's order (the first one
// that cannot be read decides the rejection: the shell's argument error, which names the
// command and the key; nothing of the body runs), runs the body and answers the call exactly
// once: resolved with null or with the body's value, rejected with the body's failure text as
// a JSON string, or, for a backend command, with the `ApiError` object {code, message}. Keys
// the table does not list are ignored.
//
//   command             arguments                          run
//   get_settings        —                                  main
//   save_prefs          "prefs": any value                 main
//   set_tray_labels     "labels": object of texts          main
//   finish_onboarding   —                                  main
//   set_app_hidden      "id", "name": texts; "hidden": bool main
//   open_url            "url": text                        main
//   copy_text           "text": text                       main
//   replace_text        "text": text                       main, then thread
//   hide_chat           —                                  main
//   open_from_bubble    —                                  main, then thread
//   request_permission  —                                  main
//   stop_chat           —                                  main
//   cancel_sign_in      —                                  main
//   chat                "messages": [Message]; "onEvent"   task
//   get_account         —                                  task
//   start_sign_in       "lang": text or null, optional     task
//   sign_out            —                                  task
//
// main: the body runs inside dispatch_command and the call is answered before it returns.
// main, then thread: the body starts a detached thread for the real work and the call is
// answered null at once. task: the call moves whole into a new task of the shell's async
// runtime, which reads the arguments, runs the body and answers when the body ends; nobody
// waits for it. chat alone reads its arguments and takes its stream's generation before its
// task starts, in the order the calls arrive: a newer chat always supersedes an older one,
// and a stop_chat always ends the chat sent before it.
#pragma once

#include "shell/shell.h"

namespace quillbox {

// Called by the shell on the main thread, one call at a time. True when the name is one of the
// 17: the call has been answered, or will be by the task that now owns it (also when an
// argument could not be read: the rejection has then been sent). False for any other name: the
// call is left unanswered, nothing of the program runs, and the shell rejects it.
bool dispatch_command(shell::Invoke invoke);

}  // namespace quillbox
