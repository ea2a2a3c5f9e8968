// Checks a tree file: orvalt-treecheck FILE [--keys]
#include <cstdio>

#include "store/tree_check.h"

int main(int argc, char** argv) { return TreeCheckTool(argc, argv, stdout); }
