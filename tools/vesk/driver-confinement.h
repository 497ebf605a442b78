// The fence around a driver that vesk check and vesk hii run: its code runs natively, in
// the machine process, so before the first instruction of it runs the machine gives up
// what a driver has no business doing on the host.
#pragma once

#include <string>

namespace vesk::tool {

// Confines the calling process, for good and for every process it starts: no program is
// executed, no network socket opened, no file created, written, truncated, renamed,
// linked or removed and no directory made, no other process signalled, traced or read,
// no kernel module, mount, namespace or io_uring (which would bypass the rest). What is
// refused fails with EPERM; the process goes on. Files already open stay usable: the
// caller points standard output and error where they may go first. Coverage builds keep
// file writes (the profile is written as the machine ends), sanitizer builds keep
// ptrace (the leak check stops the process's threads with it). False, with the reason,
// when the kernel refuses the filter.
bool ConfineDriverProcess(std::string *why);

}  // namespace vesk::tool
