// Operator command for NZB files: reads one and shows what it holds.
#include <string>

#include "app/commands.h"
#include "platform/paths.h"
#include "upstream/bodies/nzb_file.h"

namespace {

// Lists missing segment ranges, so {(3,3),(7,9)} gives "3, 7-9". Past 20 ranges, the rest become
// ", ...".
std::string Ranges(const std::vector<std::pair<long, long>>& missing) {
  std::string out;
  size_t shown = 0;
  for (const auto& [from, to] : missing) {
    if (++shown > 20) {
      out += ", ...";
      break;
    }
    out += (out.empty() ? "" : ", ") + std::to_string(from);
    if (to > from) out += "-" + std::to_string(to);
  }
  return out;
}

// Joins the group names with bare commas; an empty list reads "(none)".
std::string Groups(const std::vector<std::string>& groups) {
  std::string out;
  for (const auto& g : groups) out += (out.empty() ? "" : ",") + g;
  return out.empty() ? "(none)" : out;
}

}  // namespace

// nzb FILE: reads the NZB (a path relative to the start folder, or absolute)
// and lists its files; the refusals come back as they are.
void CmdNzb(const std::string& args) {
  // Only spaces are trimmed from both ends, so a name with inner spaces stays whole.
  std::string path = args;
  while (!path.empty() && path.back() == ' ') path.pop_back();
  while (!path.empty() && path.front() == ' ') path.erase(0, 1);
  if (path.empty()) {
    CommandReply("Usage: nzb FILE: read an NZB file and list its files (relative to the start folder)");
    return;
  }
  // A leading slash marks an absolute path; any other path is joined to the start folder. The name
  // as typed is what the replies show.
  const std::string full = path.front() == '/' ? path : plat::JoinPath(plat::StartDir(), path);
  NzbRead r = ReadNzbFile(full, path);
  if (!r.ok()) {
    CommandReply("%s", r.refused.c_str());
    return;
  }
  const NzbJob& job = r.job;
  // Sizes are summed in 64 bits over every file of the job.
  int64_t bytes = 0;
  for (const auto& f : job.files) bytes += f.Bytes();
  // The title and password parts appear only when they are non-empty; the password itself is never
  // printed.
  CommandReply("NZB %s: %zu files, %ld segments, %lld bytes%s%s%s", path.c_str(), job.files.size(), job.Segments(),
               static_cast<long long>(bytes), job.title.empty() ? "" : ", title ",
               job.title.empty() ? "" : job.title.c_str(),
               job.password.empty() ? "" : ", a password is given (not shown)");
  for (const auto& f : job.files) {
    CommandReply("  %s: %zu/%ld segments, %lld bytes, groups %s%s%s", f.name.c_str(), f.segments.size(), f.total,
                 static_cast<long long>(f.Bytes()), Groups(f.groups).c_str(),
                 f.Complete() ? "" : "; incomplete, missing ", Ranges(f.missing).c_str());
  }
  // The reader's notes follow the file lines, one reply each.
  for (const auto& n : r.notes) CommandReply("  %s", n.c_str());
  CommandReply("NZB %s parsed; downloading NZB jobs is not built yet.", path.c_str());
}
