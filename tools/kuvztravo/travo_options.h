// kuvztravo command line: file arguments, options and the /WS: control-file reader.
#pragma once

#include <cstdio>
#include <string>

#include "tools/kuvztravo/travo.h"

// Fills the settings from the command line. File names come first (input, output, and an
// optional offset file); the first option ends them. Answers false when fewer than two file
// names were given, so that the caller prints the usage text. Bad options throw TravoFatal.
bool TravoReadOptions(int argc, char** argv, TravoSettings& settings);

// The usage text, line by line.
void TravoPrintUsage(FILE* out);

// Looks the two tags up in the control file, replaces the input and output names by the names
// found there and chooses the key that the input tag implies.
void ReadWordsortCtl(const std::string& ctlName, const std::string& inputTag,
                     const std::string& outputTag, TravoSettings& settings);
