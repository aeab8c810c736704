// The gateway program: task roles chosen by the command line, the main task with its
// cleanup and message threads, the service stand-in and the console menu.
#pragma once

// Program entry: "-install", "-remove", a task flag, or none (the user-interface task).
[[noreturn]] void GatewayMain(int argc, char** argv);
// Runs the role chosen by the task flags; never returns.
[[noreturn]] void TaskMain(int argc, char** argv);
// Sends the shutdown message {12, 0} to MAINTQUE. True when delivered.
bool SendShutdown();
// The console menu of the user-interface task; never returns.
[[noreturn]] void UserInterfaceTask(const char* program);

// Shared between the task and the menu.
int GatewayTaskMode();
