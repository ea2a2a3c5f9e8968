// Creating a group on request (a newsreader's GROUP, the console's
// subscribe): the name check and the copy of the template group.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/text.h"
#include "store/groups.h"

// Returns true only when the name fits kGroupNameMax, holds at least one dot, and each
// dot-separated part is non-empty, does not start with '-' or '+', uses only digits, lowercase
// a-z, '+', '-' or '_', and is not all digits. So "alt.test" passes, while "alt..test", "Alt.test"
// and "alt.2600" fail.
bool CreatableGroupName(std::string_view name) {
  if (name.size() > kGroupNameMax || name.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  // The loop runs while start <= size so that the part after the last dot is checked too. Because
  // std::min turns npos into size, the final part ends at size, and start = size + 1 ends the
  // loop. A trailing dot in "alt." leaves an empty final part, which is rejected.
  while (start <= name.size()) {
    size_t dot = std::min(name.find('.', start), name.size());
    std::string_view part = name.substr(start, dot - start);
    if (part.empty() || part.front() == '-' || part.front() == '+') return false;
    bool digits_only = true;
    for (char c : part) {
      bool digit = std::isdigit((unsigned char)c);
      if (!digit && !(c >= 'a' && c <= 'z') && c != '+' && c != '-' && c != '_') return false;
      digits_only = digits_only && digit;
    }
    if (digits_only) return false;
    start = dot + 1;
  }
  return true;
}

// Returns the new group's number, or 0 on any failure. The new group takes its visible, autoload
// and usenet flags, its data and its options from the template group.
int GroupAutoCreate(const std::string& name) {
  // Creation is refused while fewer than 10 free slots remain in the group table.
  if (maxgroups() < group_anz + 10) {
    eprint("GroupAutoCreate(%s): Grouplist full - Group not created.\r\n", name.c_str());
    return 0;
  }
  int t = GetGroupNumber(kAutoCreateTemplate);
  if (t == 0) {
    eprint("GroupAutoCreate(%s): Cannot find local.autocreate.\r\n", name.c_str());
    return 0;
  }
  if (AddNewGroup(name.c_str(), grp[t].grp_visible, grp[t].grp_autoload, grp[t].grp_usenet) != 0) {
    eprint("GroupAutoCreate(%s): Cannot create group.\r\n", name.c_str());
    return 0;
  }
  // The new entry is looked up under the lowercase form of the requested name.
  std::string lower = plat::AsciiLower(name);
  int g = GetGroupNumber(lower);
  t = GetGroupNumber(kAutoCreateTemplate);  // the new entry may have moved it
  if (g == 0 || t == 0) return 0;
  GroupDataCopy(t, g);
  GroupOptions options;
  GroupOptionsRead(t, options);
  GroupOptionsWrite(g, options);
  // If the data cannot be written, the entry just added is deleted again and 0 is returned.
  if (GroupDataWrite(g) != 0) {
    eprint("GroupAutoCreate(%s): GroupDataWrite failed.\r\n", name.c_str());
    DeleteGroup(grp[g].grp_name.c_str());
    return 0;
  }
  return g;
}
