// The standard descriptors of a program.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, as daemons do, so that
// no file the program opens later takes one of them and receives what it reads from its
// standard input or writes as messages. Every program of the system calls it first in main.
// When /dev/null cannot be opened the program ends at once with status 1.
void PlatformOpenStandardFiles(void);
