// Bags: batches of articles, each behind the line "#! rnews N" (N its size
// in bytes, LF) and copied byte for byte; "#! rhead" lines are passed over
// and "#! eof" ends a bag early. A bag holds an article as it is, not as it
// goes over the wire: the writer takes the stored form (dot-stuffed) and
// undoes the stuffing, and the import stuffs it again. This file is the one
// writer and reader of that format (the data base's own records are the
// store's).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// Appends an article in its stored form to the current bag of `group`
// ("an%06ld.bag" in the bag folder, or in the group's folder below it with
// "bag_per_group"): 0, -1 no bag number, -2 no bag file, -5 not written
// (the bag is cut back).
int AppendToBag(std::string_view article, const std::string& group);
// The same from the article's file, read in blocks (-3 it cannot be read).
int CopyToBag(const std::string& file, const std::string& group);

// The next record of a bag open for reading.
struct BagRecord {
  enum Kind { kArticle, kEnd, kOther } kind = kEnd;
  long long length = 0;  // kArticle: its byte count (below 1 in a broken bag); the bytes follow
  std::string line;      // kOther: the line that is no record, without its line end
};
BagRecord NextBagRecord(FILE* bag);
