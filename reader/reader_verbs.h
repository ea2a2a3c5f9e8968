// The reader's console verbs: each one acts on the header list and answers
// with plain text lines (entries one per line, fields separated by TAB).
#pragma once
#include <string>

// verb: xopen, xrefresh, xlist, xgo, xshow, xblock, xsort, xthread, xmark, xfilter.
std::string ReaderVerb(const std::string& verb, const std::string& args);
