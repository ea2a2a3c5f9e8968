// Import of bag files (rnews batches) and single-article files from the bag
// input folder into the local store, with optional decoding and cleaning.
#pragma once
#include <string>

// Options of one import besides the [server] keys ab_autodecode, ab_nomove,
// ab_create and ab_subdir.
extern std::string ab_target;  // every article goes to this group when set
extern int ab_cleanmode;       // "Clean Bagfiles": decode and store the clean copy
extern int ab_mailmode;        // mail files ("*.in*") into ab_mailgroup
extern std::string ab_mailgroup;

// A whole import of ab_srcpath: 0, or the result that ended the run.
int ReadBag();
// ReadBag with the feeds switched off meanwhile.
int ReadBagDirect();
// The start-up import (fAutoBag).
int AutoBagRun();

int ReadOneBag(const std::string& dir, const std::string& bag);
int ReadOneMsg(const std::string& file, int extracted);
int BagFinal(const std::string& file, const std::string& name, bool extracted);
