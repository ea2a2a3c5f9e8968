// Settings: access to INI values of the current settings file, the settings
// read at start-up (one process-wide variable per key, see settings_list.h),
// the extra header lines of [root], the file-type tables and address texts.
#pragma once
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define DNUM(s, k, v, d, ...) extern long v;
#define SNUM(s, k, v, d, ...) extern long v;
#define DSTR(s, k, v, d) extern char v[256];
#define SSTR(s, k, v, d) extern char v[256];
#include "core/settings_list.h"
#undef DNUM
#undef SNUM
#undef DSTR
#undef SSTR

// The settings file named on the command line ("" when none) and the
// special-parameter mode (0 none, 1 settings file given, 2 picture sorting).
extern std::string cmdline_ini;
extern int special_mode;
extern std::string gpp_name;  // the current INI file

extern uint32_t subnet_ip;                     // LAN prefix from subnet_ip
extern std::vector<std::string> def_keys;      // [default] key1..keyN
extern std::vector<std::string> root_headers;  // kept [root] hd%d lines
extern long flag_down_fullspeed;
extern long flag_upload_fullspeed;

long Gppl(const char* section, const char* key, long def);
int Wppl(const char* section, const char* key, long value);
const char* GppS(const char* section, const char* key, const char* def, char* out);
int WppS(const char* section, const char* key, const char* value);
double GppF(const char* section, const char* key, double def);
void SetIniFile();
// Makes `path` the current file (other INI files); SetIniFile() goes back.
void SetIniPath(const std::string& path);
char* fgetscr(char* buffer, int size, FILE* file);

uint32_t IpsToIp(const char* text);
const char* IpToIps(uint32_t address);

void ReadFileTypes();
const char* IsPicture(const char* name);
bool IsExcludedType(const char* name);

// Reads the [default] section (orvalt.ini, then the command-line file) and
// creates its folders. Returns false when orvalt.ini does not exist.
bool ReadDefaultSettings();
void InitServerParameters();
void ReadRootFlags();
