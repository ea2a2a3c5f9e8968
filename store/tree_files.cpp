// The named trees: the two permanent ones (message-id index in slot 1,
// cancel tree in slot 5) opened from start-up to shutdown, and the
// file-name trees of groups (slot 4) with their ".seq" lists of added names,
// three lines per name: "N: name", "G: group", "D: yyyy-mm-dd" (UTC).
#include <ctime>
#include <string>

#include "core/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store/tree.h"

namespace {

// Opens `path` in `slot` (creating it only when it does not exist).
// 0, `fail_open` or `fail_new`.
long StartOne(int slot, const char* name, int infolen, long fail_open, long fail_new, bool* made = nullptr) {
  std::string path = plat::PathIn(plat::Dir::Data, name);
  bool created = false;
  long r = TreeOpenOrNew(slot, path, infolen, &created);
  // `made` is set only when the file was both created and opened.
  if (made) *made = created && r == 0;
  if (r == 0) return 0;
  // A failure on a file that already existed gives `fail_open`; only a failed creation is logged
  // and gives `fail_new`.
  if (!created) return fail_open;
  eprint("! TreeStart(): error in TreeNew(%s): %ld\r\n", path.c_str(), r);
  return fail_new;
}

bool HasSeparator(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

}  // namespace

bool tree1_created = false;

long TreeStart(int flag) {
  // Only flag 0 runs TreeInit before the trees are opened.
  if (flag == 0) TreeInit();
  long r1 = StartOne(kTreeMsg, "msg-tree.dat", 16, -1, -2, &tree1_created);
  tree1_flag = r1 == 0;
  // The cancel tree is opened even when the message tree failed. The return value prefers the
  // message tree's code (-1 or -2) over the cancel tree's (-11 or -12).
  long r5 = StartOne(kTreeCancel, "cantree.dat", 4, -11, -12);
  tree5_flag = r5 == 0;
  return r1 != 0 ? r1 : r5;
}

long TreeStop() {
  // Closes the cancel tree before the message tree and clears each flag even when its close fails.
  // When both fail, -1 from the message tree overwrites -11.
  long result = 0;
  if (tree5_flag) {
    long r = TreeClose(kTreeCancel);
    tree5_flag = 0;
    if (r != 0) {
      eprint("! TreeClose(5=can) failed(%ld) !\r\n", r);
      result = -11;
    }
  }
  if (tree1_flag) {
    long r = TreeClose(kTreeMsg);
    tree1_flag = 0;
    if (r != 0) {
      eprint("! TreeClose(1=msg) failed(%ld) !\r\n", r);
      result = -1;
    }
  }
  return result;
}

std::string FileTreePath(long ownfile, std::string_view group_dir, std::string_view ownfilename, std::string_view group,
                         int group_nr) {
  // 0 takes the default in the data directory, 1 a file in the group's directory, and 2 the
  // group's own name. That name is used as a path when it holds a slash or backslash, and is
  // otherwise placed in the data directory. Other values are logged and fall back to the default.
  switch (ownfile) {
    case 0:
      break;
    case 1:
      return plat::JoinPath(group_dir, "!files.dat");
    case 2:
      if (HasSeparator(ownfilename)) return plat::NativePath(ownfilename);
      return plat::PathIn(plat::Dir::Data, ownfilename);
    default:
      eprint("FileTreeName(%.*s): Illegal value in flag grp[%d].grp_ownfile: [%ld] - using default.\r\n",
             int(group.size()), group.data(), group_nr, ownfile);
  }
  return plat::PathIn(plat::Dir::Data, "!files.dat");
}

std::string FileSeqPath(const std::string& tree_path) {
  // Replaces the extension after the last dot with ".seq", or appends ".seq" when the part after
  // the last '/' has no dot. For example, "/d/!files.dat" gives "/d/!files.seq" and "/d.x/names"
  // gives "/d.x/names.seq".
  size_t slash = tree_path.find_last_of('/');
  size_t dot = tree_path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return tree_path + ".seq";
  return tree_path.substr(0, dot) + ".seq";
}

long OpenFileTreeAt(const std::string& tree_path) {
  bool created = false;
  long r = TreeOpenOrNew(kTreeFiles, tree_path, 4, &created);
  // Every failure gives 2, and only a failure on a newly created file is logged.
  if (r == 0) return 0;
  if (created) eprint("! OpenFileTree(): error in TreeNew(%s): %ld\r\n", tree_path.c_str(), r);
  return 2;
}

long CloseFileTree() {
  long r = TreeClose(kTreeFiles);
  if (r == 0) return 0;
  eprint("! TreeClose(4=filenames) failed(%ld) !\r\n", r);
  return 1;
}

long AddFileNameAt(const std::string& tree_path, std::string_view group, std::string_view filename) {
  // Keys are stored with ASCII capitals lowered, while the .seq list keeps the name as given.
  std::string lower(filename);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The file-name tree is opened and closed around each call.
  if (OpenFileTreeAt(tree_path) != 0) return 5;
  std::string g(group), name(filename);
  long result;
  // A TreeFind result above 0 counts as present: the call returns 1 and leaves the .seq list
  // alone.
  if (TreeFind(kTreeFiles, lower) > 0) {
    result = 1;
  } else {
    long r = TreeAdd(kTreeFiles, lower, 1);
    switch (r) {
      case 0: {
        result = 0;
        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        char date[32];
        snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        std::string lines = "N: " + name + "\r\nG: " + g + "\r\nD: " + date + "\r\n";
        std::string seq = FileSeqPath(tree_path);
        // A failed append to the .seq list is only logged, and the result stays 0.
        if (!plat::AppendFile(seq, lines))
          eprint("AddFileName(%s,%s): Cannot extend SEQ file (%s)\r\n", g.c_str(), name.c_str(), seq.c_str());
        break;
      }
      // When TreeAdd reports the name as existing, the result is 3, distinct from the 1 of the
      // earlier lookup.
      case 1:
        eprint("AutoAddFile: Filename existed already in TreeAdd (%s) [%ld]\r\n", lower.c_str(), r);
        result = 3;
        break;
      case 2:
        eprint("AutoAddFile: Fatal error in TreeAdd (%s) [%ld]\r\n", lower.c_str(), r);
        result = 2;
        break;
      default:
        eprint("AutoAddFile: Unknown result from TreeAdd (%s) [%ld]\r\n", lower.c_str(), r);
        result = 4;
    }
  }
  // A failed close replaces any earlier result with 6, even after a successful add.
  if (CloseFileTree() != 0) result = 6;
  return result;
}
