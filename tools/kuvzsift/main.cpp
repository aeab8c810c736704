/*
 * Sets up the standard files, then runs WORDSIFT with the program's arguments.
 */
#include "lib/platform/stdfiles.h"
#include "tools/kuvzsift/wordsift.h"

int main(int argc, char **argv) {
  PlatformOpenStandardFiles();
  return sift::WordsiftMain(argc, argv);
}
