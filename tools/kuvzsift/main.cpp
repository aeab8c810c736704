#include "tools/kuvzsift/wordsift.h"

int main(int argc, char **argv) { return sift::WordsiftMain(argc, argv); }
