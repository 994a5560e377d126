// Named threads: the full name is kept for log lines, the OS name is cut to 15 bytes.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "support/error.hpp"

namespace kiv {

// Starts a thread named `name` running `body`. An exception escaping `body` is a panic of that thread:
// it is logged ("thread '<name>' panicked: <what>") and ends the thread only.
Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body);

// Names the calling thread (full name for logs, first 15 bytes for the OS).
void set_current_thread_name(const std::string& name);

// Full name of the calling thread, or "" for an unnamed one.
const std::string& current_thread_name();

// True on the thread that started the process.
bool is_main_thread();

}  // namespace kiv
