// Paths below the start directory. Every folder name the program uses is
// spelled once here; folders named by settings are set once the settings are
// read. Nothing else in the program pastes folder names together.
#pragma once
#include <string>
#include <string_view>

namespace plat {

enum class Dir {
  Start,  // the current directory at launch
  // named by the [default] settings
  Data,
  Log,
  Bag,
  Msg,
  Temp,
  Hosts,
  Server,
  Files,
  // fixed folders
  Jobs,
  Base,
  Mail,
  Web,
  Schedule,
  Dial,
  AutoPost,
  PicSort,
  BagInput,
  Count_
};

// The fixed or default folder name of `d` (relative to the start directory).
std::string_view DefaultDirName(Dir d);

void SetStartDir(std::string path);
const std::string& StartDir();
// Sets the folder for `d`: an absolute path is kept, a relative one is taken
// below the start directory. Backslashes from settings become slashes.
void SetDir(Dir d, std::string_view path);
// Full path of the folder `d`.
const std::string& DirPath(Dir d);
// Full path of `name` inside folder `d`.
std::string PathIn(Dir d, std::string_view name);
// Joins two path pieces with one slash.
std::string JoinPath(std::string_view a, std::string_view b);
// Turns a path written with backslashes into a Linux path.
std::string NativePath(std::string_view p);
// Resets every folder to its default below the start directory.
void ResetDirs();

}  // namespace plat
