// The WORDSIFT program: kuvzsift <control file> <mode> [i] [u]
//   mode C creates the database files, A appends to the text file and index, F writes only the
//   feature file; i: no hot-link resolution; u: word files hold plain, unpacked words.
#pragma once

namespace sift {

// WordsiftMain: the whole run; answers the exit status (0, or 1 after a fatal message).
int WordsiftMain(int argc, char **argv);

}  // namespace sift
